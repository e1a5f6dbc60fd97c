// Banner, help texts, tips and contact notice: the program's own
// explanation of itself on the console.
#include "picker/pellimark50_help.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/gpu.h"
#include "platform/report.h"

const char* const corvane_version = "v0.50";
const char* const corvane_updated_date = "2015-07-23";

#define CV_BOLD "\033[1m"
#define CV_RESET "\033[m"

const char* const CORVANE_ALL_TIPS[CORVANE_TIP_COUNT] = {
    CV_BOLD " Tips" CV_RESET
        ": Better to run it outside the Micrographs/ directory to match typical Relion style.\n",
    CV_BOLD " Tips" CV_RESET
        ": About CTF: It is perfectly fine to use raw micrograph(before CTF correction) for particle picking since 30~50Å is sufficient to auto-pick the particles. \n"
        "Usually for the micrograph with defocus around 2-5µm, the first 'zero-node' is around 20~30Å; So it is not useful to do CTF correction in general.\n"
        "However, you can use 'Lumetra' to automatically determine CTF and flip the phases before picking. \n"
        "Fully CTF correction on micrograph or applying full CTF on templates is not suggested, because these operation is normally targeting for high resolution.\n"
        "Since particle picking is basically 'low-resolution' operation, higher resolution will only introduce more false picking and template-bias, known as the so-called 'Einstein noise'.\n",
    CV_BOLD " Tips" CV_RESET
        ": About '--dont_invertT' option: This option is very important! By default, the program will invert the 'white' templates to 'black' before picking.\n"
        "This is because our cryoEM micrographs are usually 'black' and 2D averages are 'white'. \n"
        "Specify '--dont_invertT' to avoid the contrast conversion if your micrographs and templates have the same contrast(either black or white). \n"
        "NOTE that the auto-generated templates is ALWAYS 'white' Guassian blob, so for 'black' cryoEM, you should use use default. \n"
        "For 'negative stain' +'auto-templates', you should specify '--dont_invertT' so that the auto-generated templates and micrographs are both 'white'.\n",
    CV_BOLD " Tips" CV_RESET
        ": About '--speed' option: Suggested 2 for >1 MDa complex; 1 for <500 kD complex; 1 or 2 for 500~1000 kD; \n"
        "0 not suggested, because the 'accuracy' is simply fitting noise, unless for special noise-free micrographs;\n"
        "use 3 for huge virus, but 2 still preferred; probably do not use 4 at all, not accurate in general.\n",
    CV_BOLD " Tips" CV_RESET
        ": About '--lsigma_cutoff' option: normally a value >1.2 will be ice, protein aggregation or contamination, any pixel above that will be considered as non-particle; relative value to the global sigma, so do not worry about the absolute microgaph pixle values\n",
    CV_BOLD " Tips" CV_RESET
        ": About '--lp --hp' options: This option is only applied to micrograph; The templates will be exactly the same as the user provided.\n"
        "it is highly suggested to low-pass your templates to ~20~50Å by yourself before picking.\n",
    "",
};

namespace {

// Help lines between the usage line and the examples, each printed as a line.
const char* const kHelpLines[] = {
    "Options:",
    "Basic options:    default values,    description:  ",
    "      --apixM          1.34          Pixel size of the micrograph, in angstrom",
    "      --diameter       400           Particle diameter, in angstrom;",
    "      --T              NONE          Particle picking templates in 2D MRC stack, MUST be precisely downsized if using shrink > 1; auto-generated if not provided; ",
    "      --apixT          1.34          Pixel size of the templates, in angstrom",
    "Additional options(not suggested, only try to optimize in difficult cases), default values and description:  ",
    "      --ang_step       5             Angular step size for picking, invalid for auto-templates",
    "      --speed          2             Speed level {0,1,2,3,4}, the bigger the faster, but less accurate. ",
    "      --boxsize        128           Box size, in pixel, NOT in angstrom; a suggested value will be automatically calculated by --diameter and --apixM ",
    "      --max_dist       300           Maximum distance between particles in angstrom; 0.9~1.1X diameter; can be 0.3~0.5 for filament-like particle",
    "      --cc_cutoff      0.1           Cross-correlation cutoff, 0.2~0.4 normally; Try to select several typical micrographs to optimize this value.\n"
        "                                     Alternatively, it will be even faster if you use a small value, e.g. 0.1, first and then use 'pickfilt.com' or 'pickfilt2rl.com' to filter the box files afterwards.",
    "      --lsigma_cutoff  1.2           Local sigma cutoff (relative value), 1.2~1.5 should be a good range; normally a value >1.2 will be ice, protein aggregation or contamination",
    "      --lave_max       1.0           Local average cutoff (relative value), any pixel value above that will be considered as ice/aggregation/carbon etc. ",
    "      --lave_min      -1.0           Local average cutoff (relative value), any pixel value below that will be considered as ice/aggregation/carbon etc.\n"
        "                                     For 'black' cryoEM micrograph, set this to very small value e.g. -10.0 will not reject any 'black' dots in general.",
    "      --lsigma_D       100           Diameter for estimation of local sigma",
    "      --lave_D         400           Diameter for estimation of local average, 1.5~2.0X particle diameter suggested; \n"
        "                                     However, if you have 'sharp'/'small' ice or any 'dark'/'bright' dots, use a smaller value will be much better to get rid of these areas.",
    "      --lp             30            Low-pass filter to increase the contrast of raw micrographs, suggested range 20~50Å ",
    "      --hp             1000          High-pass filter to get rid of the global background of raw micrographs,  suggested range 200~2000Å ",
    "CTF options(not effective in this verion): ",
    "      --do_ctf                       Specify this option to do CTF determination and correction for better picking",
    "      --do_local_ctf                 Specify this option to do local CTF determination and correction for each picked particle",
    "      --kV             300           High tension in Kilovolt, typically 300, 200 or 120",
    "      --cs             2.7           Spherical aberration, in  millimeter",
    "      --ac             0.1           Amplitude contrast; normal range 0.04~0.1; pure ice 0.04, carbon 0.1; but doesn't matter too much if using wrong value",
    "I/O options:  ",
    "      --write_ccmax                  Specify to write out cross-correlation files",
    "      --write_pf_mic                 Specify to write out phase-flipped(pf) micrographs(mic)",
    "      --write_lave_mic               Specify to write out estimated background(bg) of the micrographs(mic)",
    "      --write_bgfree_mic             Specify to write out background subtracted (bgfree) micrographs(mic)",
    "      --write_lsigma_mic             Specify to write out local sigma (lsigma) micrographs(mic)",
    "      --write_mic_mask               Specify to write out the auto-detected mask (ice, contamination, aggregation, carbon edge etc.) by --lsigma_cutoff or --lave_max or --lave_max ",
    "      --do_unfinished                Specify to autopick the unfinished micrographs",
    "      --dont_invertT                 Whether to invert template contrast. VERY IMPORTANT!!! By default, the program will invert the 'white' templates to 'black' before picking.\n"
        "                                     specify this option to avoid contrast inversion if the micrographs and templates have the same contrast",
    "      --extract_raw                  Specify to extract particle from raw micrograph",
    "      --extract_pf                   Specify to extract particle from phase-flipped micrograph; will write a new stack and will not overwrite raw particle stack",
    "      --gid                   0      GPU id, normally it's 0, use devtally to get information of all available GPUs.",
};

// Example command lines; each takes the program name and ends in its own newline.
const char* const kHelpExamples[] = {
    "Example:\n"
        "         %s --apixM 1.58  --diameter 300   Micrographs/Falcon*.mrc (auto-generated templates for 'black' cryoEM micrograph)\n",
    "         %s --apixM 1.08  --diameter 300  -T  templates.mrcs  --apixT 2.16  Micrographs/Falcon*.mrc (for 'white' templates and 'black' micrograph \n",
    "         %s --apixM 1.08  --diameter 300  -T  templates.mrcs  --apixT 3.2  --dont_invertT  Micrographs/Falcon*.mrc (for 'black' templates and 'black' micrograph)\n",
    "         %s --apixM 1.08  --diameter 300  --boxsize 360   --write_bgfree_mic  --write_lsigma_mic --extract_raw  --write_ccmax Micrographs/Falcon*.mrc  (suggested for manual diagnosis using the different types of output micrographs) \n",
};

}  // namespace

void corvane_put_info(const char* program)
{
    corvane_put_rule('*', 99);
    printf("Version:       %s %s, updated on %s\n", program, corvane_version, corvane_updated_date);
    printf("Contact:       the corvane developers, for problems, questions and suggestions;\n");
    printf("               see the README of the corvane sources for how to reach them.\n");
    printf("Description:   This is a GPU accelerated program for fully automatic particle picking.\n");
    printf("Note:          Still under development, to be released soon ...\n");
    corvane_put_rule('*', 99);
}

void corvane_help(const char* program)
{
    corvane_put_info(program);
    printf("Usage:\n");
    printf("         %s [options] <micrographs>  \n\n", program);
    for (const char* line : kHelpLines) printf("%s\n", line);
    for (const char* example : kHelpExamples) printf(example, program);
    printf("      --help                         Print full help document\n");
}

void corvane_help_full(const char* program)
{
    corvane_help(program);
    corvane_put_all_tips();
}

void corvane_help_exit(const char* program, const char* text)
{
    corvane_help(program);
    CV_FATAL("corvane_help_exit", text);
}

void corvane_put_all_tips()
{
    corvane_put_rule('-', 127);
    for (const char* tip : CORVANE_ALL_TIPS) printf("%s\n", tip);
    corvane_put_rule('-', 127);
    corvane_put_ad();
}

void corvane_put_one_random_tip()
{
    srand(static_cast<unsigned>(time(nullptr)));
    const int k = rand() % CORVANE_TIP_COUNT;
    corvane_put_rule('-', 127);
    printf("%s", CORVANE_ALL_TIPS[k]);
    corvane_put_rule('-', 127);
}

void corvane_put_ad()
{
    printf("For problems and suggestions, please contact the corvane developers (see the README of "
           "the sources).\n");
    printf(CV_BOLD " Citation: " CV_RESET "\nPlease wait, coming soon ...\n");
}

int corvane_virus_help(const char* program)
{
    corvane_put_info(program);
    printf("Usage:\n");
    printf("         %s [options] <micrographs>  \n\n", program);
    printf("Example:\n         %s --apixM 1.58  --diameter 300   Micrographs/Falcon*.mrc \n", program);
    printf("         %s --apixM 1.08  --diameter 300  -T  templates.mrcs   Micrographs/Falcon*.mrc \n",
           program);
    printf("         %s --apixM 1.08  --diameter 300  --boxsize 360   Micrographs/Falcon*.mrc \n",
           program);
    printf("Options:\n");
    printf("Basic options:    default values,    description:  \n");
    printf("%s\n", kHelpLines[4]);  // --T
    printf("%s\n", kHelpLines[3]);  // --diameter
    printf("      --apixM           1.34          Pixel size in angstrom\n");
    printf("%s\n", kHelpLines[6]);  // Additional options heading
    printf("%s\n", kHelpLines[7]);  // --ang_step
    printf("      --shrink         4             Shrinking the \n");
    printf("      --boxsize        128           Box size, in pixel, NOT in angstrom\n");
    printf("%s\n", kHelpLines[10]);  // --max_dist
    printf("      --cc_cutoff      0.1           Cross-correlation cutoff\n");
    printf("      --help or -h                 print help information and tips\n");
    printf("      --gid            0             GPU id, normally it's 0, use devtally to get "
           "information of all available GPUs.\n");
    return printf("<<<NOTE>>>: Particles in the input micrographs must be BLACK, while templates MUST "
                  "be WHITE if provided by users!!! Doesn't for auto-generated templates.\n");
}

void corvane_virus_help_full(const char* program) { corvane_put_info(program); }

void corvane_put_rule(char c, int count)
{
    for (int i = 0; i < count; ++i) putchar(c);
    putchar('\n');
}
