// Fourier-space file tools: each turns an MRC image or stack into a
// Fourier-space MRC image. Called like a program's entry point: argv[1] is
// the input file, argv[2] the output file. Each returns 0 once the output is
// written and ends the program with status 1 on a failure it detects.
//
// Every output is a half-layout map of (nx/2 + 1) x ny values (nx, ny of the
// input, both even) in one section, written after a header that keeps every
// other field of the input's.
#pragma once

// Complex half spectrum of section 0 (mode 4), each value conjugated and
// divided by sqrt(nx * ny); amax and amin from the moduli.
int mrcf_fft_r2c_2d(int argc, char** argv);
// logf(|F|) of section 0 with whole rows shifted by ny/2 (mode 2).
int mrcf_fft_r2c_amp_2d(int argc, char** argv);
// Sum over all sections of logf(|F_k|), centre-swapped (mode 2).
int mrcf_2ds_fft_r2c_amp_ave(int argc, char** argv);
// logf of the summed |F_k| minus its box-mean background (box side 39),
// with the true min, max and mean (mode 2).
int mrcf_2ds_fft_r2c_amp_ave2(int argc, char** argv);
// The same over 512 x 512 tiles of section 0 at a step of 256: a 257 x 512
// map. The image must be at least 512 x 512.
int mrcf_2ds_fft_r2c_amp_ave3(int argc, char** argv);
