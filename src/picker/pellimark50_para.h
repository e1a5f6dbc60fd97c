// The run's parameter record, its command-line parser, the settings listing
// and the speed table of the picker.
#pragma once

// Every setting of one run. Filled once by corvane_init_parameters and
// corvane_get_parameters; read-only for the rest of the run.
struct Corvane_Para {
    char** files;                 // micrograph names: the argument strings themselves
    char* T;                      // 1024-byte buffer: template stack, "NULL"/"NONE" = generated
    int dont_invertT;
    float apixM;                  // micrograph pixel size, Å
    float apixT;                  // template pixel size, Å
    float diameter;               // particle diameter, Å
    float max_dist;               // minimum distance between picks, Å
    int boxsize;                  // full-size pixels
    int shrink;                   // from speed by the speed table
    int speed;
    float ang_step;               // degrees
    int update_T;
    float cc_cutoff;
    float lp;                     // Å
    float hp;                     // Å
    int do_ctf;
    int do_local_ctf;
    float kV;
    float cs;
    float ac;
    float lave_max;
    float lave_min;
    float lsigma_cutoff;
    float lsigma_D;               // Å
    float lave_D;                 // Å
    int write_ccmax_mic;
    int write_pf_mic;
    int write_lave_mic;
    int write_bgfree_mic;
    int write_lsigma_mic;
    int write_mic_mask;
    int do_unfinished;
    int write_rejected_box;       // fixed on
    int write_star;
    int extract_raw;
    int extract_pf;
    int gid;                      // GPU id; the selected device after parsing
    int nfiles;
    float local_soft_width;       // fixed, shrunk pixels
    float template_radius_scale;  // fixed
    int use_auto_template;
    float psi_start;              // fixed, degrees
    float psi_end;                // fixed, degrees; angles run while below it
    float template_radius;        // derived, shrunk pixels
    float max_dist_px;            // derived, shrunk pixels
    float lsigma_radius_px;       // derived, shrunk pixels
    float lave_radius_px;         // derived, shrunk pixels
};

// Allocates files (argc entries) and T, sets every default and the derived
// values of the defaults. Returns 0.
int corvane_init_parameters(int argc, Corvane_Para* para);

// Releases what corvane_init_parameters allocated.
void corvane_free_parameters(Corvane_Para* para);

// Speed level 0..4 to shrink factor 1, 2, 4, 6, 8; any other level is fatal.
void corvane_speed2shrink(int speed, int& shrink);

// Parses argv, derives the dependent values, checks the settings and the
// micrograph names, prints the notices and selects the GPU. Ends the process
// on input errors. Returns 0.
int corvane_get_parameters(int argc, char** argv, Corvane_Para* para);

// The settings listing: options as typed, the settings in effect, the files.
int corvane_put_parameters(int argc, char** argv, Corvane_Para* para);

// The list of option words printed after an unrecognised option.
void corvane_print_valid_options();

// Pixel size of the shrunk micrograph in A: shrink * apixM in single precision.
float shrunk_pixel_size(const Corvane_Para& para);

// Side of a pick-grid cell in shrunk pixels:
// trunc(max_dist * 1.4142135 / (shrink * apixM + shrink * apixM)) in single precision.
int corvane_pick_grid_step(const Corvane_Para* para);
