// Entry point and run driver: help words, the run's parameters, start-up,
// every micrograph of the command line through the picking road, and the
// end-of-run summary with a tip.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <cstdlib>

#include "files/boxfile.h"
#include "files/mrcfile.h"
#include "files/str_utils.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_bandpass.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_mrc.h"
#include "gpu/process2d_raw_resample.h"
#include "picker/pellimark50_help.h"
#include "picker/pellimark50_ice.h"
#include "picker/pellimark50_output.h"
#include "picker/pellimark50_para.h"
#include "picker/pellimark50_peaks.h"
#include "picker/pellimark50_search.h"
#include "picker/pellimark50_templates.h"
#include "platform/gpu.h"
#include "platform/report.h"

namespace {

// ---------------------------------------------------------------------------
// Stage timer: a stack of wall-clock readings, one level per open stage.

const int kStageLevels = 1000;
struct timeval stage_start_tv[kStageLevels];
struct timezone stage_start_tz[kStageLevels];
double stage_start_s[kStageLevels];
struct timeval stage_end_tv[kStageLevels];
struct timezone stage_end_tz[kStageLevels];
double stage_end_s[kStageLevels];
int stage_depth = 0;

double seconds_of(const struct timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void stage_tic()
{
    if (stage_depth >= kStageLevels) return;
    gettimeofday(&stage_start_tv[stage_depth], &stage_start_tz[stage_depth]);
    stage_start_s[stage_depth] = seconds_of(stage_start_tv[stage_depth]);
    ++stage_depth;
}

void stage_toc(const char* stage)
{
    if (stage_depth <= 0) return;
    --stage_depth;
    gettimeofday(&stage_end_tv[stage_depth], &stage_end_tz[stage_depth]);
    stage_end_s[stage_depth] = seconds_of(stage_end_tv[stage_depth]);
    printf(">>>>>>TIME<<<<<<%32s: %fs\n", stage, stage_end_s[stage_depth] - stage_start_s[stage_depth]);
}

// Closes the innermost level without a time line (a skipped micrograph).
void stage_drop()
{
    if (stage_depth > 0) --stage_depth;
}

// ---------------------------------------------------------------------------

// 1 when the file exists and is readable.
int is_file_pellimark_done(const char* name)
{
    if (access(name, F_OK) != 0) return 0;
    if (access(name, R_OK) != 0) return 0;
    return 1;
}

// Sizes and buffers of the run: fixed at start-up from the first micrograph
// and the templates, shared by every micrograph, released at the end.
struct RunState {
    int nx = 0, ny = 0;          // first micrograph
    int nxs = 0, nys = 0;        // shrunk sizes: nx / shrink, ny / shrink
    int tnx = 0, tny = 0, tnz = 0;  // prepared templates
    int grid_step = 0;           // pick-grid cell side, shrunk pixels
    int grid_nx = 0, grid_ny = 0;

    MRC_HEAD* head = nullptr;          // first micrograph's header, then the current one's
    float* raw = nullptr;              // nx * ny: section 0 of the current micrograph
    float* shrunk = nullptr;           // nxs * nys
    float* templates = nullptr;        // tnz * tnx * tny, as prepared on the host
    float* template_scratch = nullptr; // tnx * tny
    float* ccmax_stack = nullptr;      // tnz * nxs * nys, only when written
    unsigned* grid_index = nullptr;    // grid_nx * grid_ny: pick pixel, 0 = none
    float* grid_value = nullptr;
    float* grid_angle = nullptr;

    float* d_templates = nullptr;      // masked, zero-mean, possibly negated
    float* d_mic = nullptr;            // the working micrograph, nxs * nys
    float* d_score = nullptr;          // best score per pixel of one template
    float* d_angle = nullptr;          // angle of the best score
    float* d_mask = nullptr;           // 0 over rejected cells, 1 elsewhere
    unsigned* d_outlier = nullptr;     // per cell the outlier pixel, 0 = none
};

size_t image_pixels(int nx, int ny) { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }

// Names of the final pick files of one micrograph.
struct MicrographNames {
    char final_box[CV_TEXT_BUFFER_SIZE];
    char final_star[CV_TEXT_BUFFER_SIZE];
};

void set_micrograph_names(const char* micrograph, MicrographNames& names)
{
    if (set_outname_by_suffix(names.final_box, micrograph, "_pellimark.box") != 0 ||
        set_outname_by_suffix(names.final_star, micrograph, "_pellimark.star") != 0)
        CV_FATAL("main", "output file name too long");
}

// A header whose width or height is not positive cannot size or fill a buffer.
void refuse_empty_size(const char* micrograph, const MRC_HEAD* head)
{
    if (head->nx >= 1 && head->ny >= 1) return;
    char text[CV_TEXT_BUFFER_SIZE + 128];
    snprintf(text, sizeof text, "micrograph %s has an invalid size %d x %d", micrograph, head->nx,
             head->ny);
    CV_FATAL("main", text);
}

float* host_floats(size_t n) { return static_cast<float*>(malloc((n > 0 ? n : 1) * sizeof(float))); }

float* device_floats(size_t n)
{
    float* d = nullptr;
    CV_CHECK(cudaMalloc(&d, (n > 0 ? n : 1) * sizeof(float)));
    return d;
}

// Start-up after the settings: the first micrograph's header sizes the run,
// the templates are prepared once, the buffers are allocated once, and the
// pick grid's cell side is fixed.
void prepare_run(const Corvane_Para& para, RunState& run)
{
    const char* first = para.files[0];
    FILE* fp = fopen(first, "rb");
    if (fp == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", first);
        CV_FATAL("main", "open file failed.");
    }
    run.head = mrc_new_head();
    mrc_read_head(fp, run.head);
    fclose(fp);
    refuse_empty_size(first, run.head);
    run.nx = run.head->nx;
    run.ny = run.head->ny;
    run.nxs = run.nx / para.shrink;
    run.nys = run.ny / para.shrink;

    run.templates = get_or_create_template_data(run.tnx, run.tny, run.tnz, para.T,
                                                para.template_radius, para.apixT, para.apixM,
                                                para.shrink);
    // The search pastes every template into a frame of the shrunk size.
    check_templates_fit_micrograph(run.tnx, run.tny, run.nxs, run.nys);

    run.grid_step = corvane_pick_grid_step(&para);
    Pick_Grid grid = make_pick_grid(run.nxs, run.nys, run.grid_step);
    run.grid_nx = grid.grid_nx;
    run.grid_ny = grid.grid_ny;

    const size_t n_raw = image_pixels(run.nx, run.ny);
    const size_t n_mic = image_pixels(run.nxs, run.nys);
    const size_t n_template = image_pixels(run.tnx, run.tny);
    const size_t n_templates = n_template * static_cast<size_t>(run.tnz);
    const size_t n_cells = pick_grid_cells(grid);

    run.raw = host_floats(n_raw);
    run.shrunk = host_floats(n_mic);
    run.template_scratch = host_floats(n_template);
    if (para.write_ccmax_mic) run.ccmax_stack = host_floats(n_mic * static_cast<size_t>(run.tnz));
    run.grid_index = static_cast<unsigned*>(malloc(n_cells * sizeof(unsigned)));
    run.grid_value = host_floats(n_cells);
    run.grid_angle = host_floats(n_cells);

    run.d_templates = device_floats(n_templates);
    run.d_mic = device_floats(n_mic);
    run.d_score = device_floats(n_mic);
    run.d_angle = device_floats(n_mic);
    run.d_mask = device_floats(n_mic);
    CV_CHECK(cudaMalloc(&run.d_outlier, n_cells * sizeof(unsigned)));

    upload_prepared_templates(run.d_templates, run.templates, run.template_scratch, run.tnx,
                              run.tny, run.tnz, para.template_radius, para.dont_invertT);
}

[[noreturn]] void fail_write(const char* name)
{
    printf("Cannot write to file %s. Permission denied or no space left!\n", name);
    CV_FATAL("main", "write file failed.");
}

// Opens the micrograph and reads its header and section 0 into the run's raw
// image. The run's buffers are sized from the first micrograph, so any other
// size ends the run.
void read_micrograph(const char* micrograph, const RunState& run)
{
    FILE* fp = fopen(micrograph, "rb");
    if (fp == nullptr) {
        printf("Cannot open file %s. Permission denied or wrong file name.\n", micrograph);
        CV_FATAL("main", "open file failed.");
    }
    mrc_read_head(fp, run.head);
    refuse_empty_size(micrograph, run.head);
    if (mrc_check_even_size(run.head) != 0)
        CV_FATAL("main", " Image size must be even in both dimensions!\n");
    if (run.head->nx != run.nx || run.head->ny != run.ny) {
        char text[CV_TEXT_BUFFER_SIZE + 160];
        snprintf(text, sizeof text,
                 "micrograph %s is %d x %d pixels, but this run is sized for %d x %d by the "
                 "first micrograph",
                 micrograph, run.head->nx, run.head->ny, run.nx, run.ny);
        CV_FATAL("main", text);
    }
    mrc_read_slice(fp, run.head, 0, 'z', run.raw);
    fclose(fp);
}

// Shrinks, uploads and normalises the micrograph, detects ice and
// contamination, band-passes, builds the mask and normalises over it.
void normalise_micrograph(const char* micrograph, const Corvane_Para& para, const RunState& run)
{
    const size_t n = image_pixels(run.nxs, run.nys);
    cpu_2d_meanshrink(run.shrunk, run.raw, run.head->nx, run.head->ny, para.shrink);
    memcpy_H2D(run.d_mic, run.shrunk, n * sizeof(float));
    hcuda_norm_inplace(run.d_mic, n, 1.0f, 0.0f);

    hcuda_2d_ice_detect(run.d_mic, run.nxs, run.nys, run.d_outlier, micrograph, &para);

    const float apix = static_cast<float>(para.shrink) * para.apixM;
    hcuda_2d_bandpass_guas_mpad_inplace(run.d_mic, run.nxs, run.nys, apix, para.lp, para.hp);
    hcuda_norm_inplace(run.d_mic, n, 1.0f, 0.0f);

    char name[CV_TEXT_BUFFER_SIZE];
    hcuda_2d_generate_mask_by_coords(run.d_mask, run.d_mic, run.nxs, run.nys, run.grid_step,
                                     run.d_outlier, 0);
    if (para.write_mic_mask) {
        set_outname_by_suffix(name, micrograph, "_mask.mrc");
        mrcf_write_xyz_ddata(name, run.d_mask, run.nxs, run.nys, 1);
    }
    hcuda_norm_withmask_inplace(run.d_mic, run.d_mask, n, 1.0f, 0.0f);
    if (para.write_bgfree_mic) {
        set_outname_by_suffix(name, micrograph, "_bgfree.mrc");
        mrcf_write_xyz_ddata(name, run.d_mic, run.nxs, run.nys, 1);
    }
}

// Search, peak search and raw pick lines of every template; the score maps
// go into the host stack when they are to be written.
void search_all_templates(FILE* raw_file, const char* raw_name, const Corvane_Para& para,
                          const RunState& run)
{
    const size_t n = image_pixels(run.nxs, run.nys);
    const size_t n_template = image_pixels(run.tnx, run.tny);
    const int cells = run.grid_nx * run.grid_ny;
    for (int t = 0; t < run.tnz; ++t) {
        printf("Template %03d\n", t + 1);
        pellimark_ccmax_psi_by_one_template(run.d_mic, run.d_mask, run.d_score, run.d_angle, 1,
                                            run.nxs, run.nys,
                                            run.d_templates + n_template * static_cast<size_t>(t),
                                            run.tnx, run.tny, para.template_radius,
                                            para.psi_start, para.psi_end, para.ang_step);
        gpu_find_filter_ccmax_psi_grids_exclusive(run.d_score, run.d_angle, run.grid_index,
                                                  run.grid_value, run.grid_angle, para.cc_cutoff,
                                                  run.nxs, run.nys, run.grid_step, run.d_outlier,
                                                  static_cast<unsigned>(cells));
        if (output_pellimark_coord_one_temp(raw_file, run.grid_index, run.grid_value,
                                            run.grid_angle, t, cells, run.nxs, run.nys,
                                            para.boxsize / para.shrink) != 0)
            fail_write(raw_name);
        if (para.write_ccmax_mic)
            memcpy_D2H(run.ccmax_stack + n * static_cast<size_t>(t), run.d_score,
                       n * sizeof(float));
    }
}

// The picking road of one micrograph, from creating its raw pick file to its
// final pick files: reading ("READING" time), shrinking, normalisation, ice
// detection, band-pass, mask and masked normalisation ("NORMALIZATION"
// time), the search, peak search and raw picks of every template, the final
// box and STAR files and the optional images and particles, then
// "File %s finished." and the "PICKING" time. Called with the READING stage
// open.
void pick_one_micrograph(const char* micrograph, const MicrographNames& names,
                         const Corvane_Para& para, RunState& run)
{
    char raw_name[CV_TEXT_BUFFER_SIZE];
    set_name_shrinked_box(raw_name, micrograph, para.shrink);
    FILE* raw_file = fopen(raw_name, "w+");
    if (raw_file == nullptr) {
        printf("Cannot write to file %s. Permission denied or no space left!\n", raw_name);
        CV_FATAL("main", "open file failed.");
    }
    read_micrograph(micrograph, run);
    stage_toc("READING");
    stage_tic();

    normalise_micrograph(micrograph, para, run);
    stage_toc("NORMALIZATION");
    stage_tic();

    search_all_templates(raw_file, raw_name, para, run);
    if (para.write_ccmax_mic) {
        char name[CV_TEXT_BUFFER_SIZE];
        set_outname_by_suffix(name, micrograph, "_ccmax.mrc");
        mrcf_write_xyz_data(name, run.ccmax_stack, run.nxs, run.nys, run.tnz);
    }
    // A full disk shows at the flush or the close of the buffered stream.
    bool raw_failed = fflush(raw_file) != 0 || ferror(raw_file) != 0;
    if (fclose(raw_file) != 0 || raw_failed) fail_write(raw_name);

    box_filter(run.nxs, run.nys, para.max_dist_px, para.cc_cutoff,
               static_cast<float>(para.shrink), para.boxsize, para.boxsize, raw_name,
               names.final_box, 2);
    if (para.write_star)
        box_filter(run.nxs, run.nys, para.max_dist_px, para.cc_cutoff,
                   static_cast<float>(para.shrink), para.boxsize, para.boxsize, raw_name,
                   names.final_star, 1);
    if (para.extract_raw)
        mrcf_x2d_extract_ptcls_from_micrograph(micrograph, names.final_box, para.boxsize);

    printf("File %s finished.\n", micrograph);
    stage_toc("PICKING");
}

void release_run(RunState& run)
{
    mrc_delete_head(run.head);
    free(run.raw);
    free(run.shrunk);
    destroy_template_data(run.templates);
    free(run.template_scratch);
    free(run.ccmax_stack);
    free(run.grid_index);
    free(run.grid_value);
    free(run.grid_angle);
    CV_CHECK(cudaFree(run.d_templates));
    CV_CHECK(cudaFree(run.d_mic));
    CV_CHECK(cudaFree(run.d_score));
    CV_CHECK(cudaFree(run.d_angle));
    CV_CHECK(cudaFree(run.d_mask));
    CV_CHECK(cudaFree(run.d_outlier));
    run = RunState();
}

}  // namespace

int main(int argc, char** argv)
{
    stage_tic();  // TOTAL
    stage_tic();  // PREPARATION

    if (argc < 2) {
        corvane_help(argv[0]);
        return 0;
    }
    if (is_keywd_help(argv[1])) {
        corvane_help_full(argv[0]);
        return 0;
    }

    Corvane_Para para;
    corvane_init_parameters(argc, &para);
    corvane_get_parameters(argc, argv, &para);
    corvane_put_parameters(argc, argv, &para);
    CV_CHECK(cudaSetDevice(para.gid));

    RunState run;
    prepare_run(para, run);
    stage_toc("PREPARATION");

    for (int i = 0; i < para.nfiles; ++i) {
        stage_tic();  // READING
        const char* micrograph = para.files[i];
        cvreport::set_current_micrograph(micrograph);
        MicrographNames names;
        set_micrograph_names(micrograph, names);
        if (para.do_unfinished && (is_file_pellimark_done(names.final_box) ||
                                   is_file_pellimark_done(names.final_star))) {
            printf("Micrograph %s has already been processed. Automatically skipped.\n", micrograph);
            stage_drop();
            cvreport::clear_current_micrograph();
            continue;
        }
        pick_one_micrograph(micrograph, names, para, run);
        cvreport::clear_current_micrograph();
    }

    const int files_given = para.nfiles;
    release_run(run);
    corvane_free_parameters(&para);

    for (int i = 0; i < 129; ++i) putchar('#');
    printf("\nAll %d files finished successfully:\n", files_given);
    stage_toc("TOTAL");
    for (int i = 0; i < 129; ++i) putchar('#');
    printf("\n\n");
    corvane_put_one_random_tip();
    return 0;
}
