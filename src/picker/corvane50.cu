// Entry point and run driver: help words, the run's parameters, start-up,
// every micrograph of the command line through the picking road, and the
// end-of-run summary with a tip.
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "files/boxfile.h"
#include "files/file_io.h"
#include "files/mrcfile.h"
#include "files/str_utils.h"
#include "files/temp_files.h"
#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_bandpass.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_mrc.h"
#include "gpu/process2d_raw_resample.h"
#include "picker/corvane50_memory.h"
#include "picker/corvane50_read_ahead.h"
#include "picker/pellimark50_help.h"
#include "picker/pellimark50_ice.h"
#include "picker/pellimark50_output.h"
#include "picker/pellimark50_output_set.h"
#include "picker/pellimark50_para.h"
#include "picker/pellimark50_peaks.h"
#include "picker/pellimark50_search.h"
#include "picker/pellimark50_spectra.h"
#include "picker/pellimark50_templates.h"
#include "platform/device_workspace.h"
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

// Sizes and buffers of the run: fixed at start-up from the first micrograph
// and the templates, shared by every micrograph, released at the end.
struct RunState {
    int nx = 0, ny = 0;          // first micrograph
    int nxs = 0, nys = 0;        // shrunk sizes: nx / shrink, ny / shrink
    int tnx = 0, tny = 0, tnz = 0;  // prepared templates
    int read_tnx = 0, read_tny = 0;  // templates as read, until they are prepared
    int grid_step = 0;           // pick-grid cell side, shrunk pixels
    int grid_nx = 0, grid_ny = 0;

    MRC_HEAD* head = nullptr;          // first micrograph's header, then the current one's
    float* raw = nullptr;              // nx * ny: section 0 of the current micrograph
    float* shrunk = nullptr;           // nxs * nys
    float* templates = nullptr;        // tnz * tnx * tny, as prepared on the host (as read
                                       // until the run takes its device memory)
    float* template_scratch = nullptr; // tnx * tny
    float* ccmax_stack = nullptr;      // tnz * nxs * nys, only when written
    unsigned* grid_index = nullptr;    // grid_nx * grid_ny: pick pixel, 0 = none
    float* grid_value = nullptr;
    float* grid_angle = nullptr;

    float* d_templates = nullptr;      // masked, zero-mean, possibly negated
    float* d_mic = nullptr;            // the working micrograph, nxs * nys
    // Best score per pixel of one template and the angle of the best score:
    // two pairs, so that one template's peak search runs beside the next
    // one's search. Template t uses pair t % 2.
    float* d_score[2] = {nullptr, nullptr};
    float* d_angle[2] = {nullptr, nullptr};
    float* d_mask = nullptr;           // 0 over rejected cells, 1 elsewhere
    unsigned* d_outlier = nullptr;     // per cell the outlier pixel, 0 = none
    Search_Store* search = nullptr;    // the search's run-long storage and template spectra
    // Every stage's buffers and work areas: the peak search beside a search
    // draws from its top end, everything else from its bottom end.
    cvgpu::Device_Workspace* workspace = nullptr;

    Read_Ahead reader;                 // reads the next micrograph into raw and shrunk
};

size_t image_pixels(int nx, int ny) { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }

float* host_floats(size_t n, const char* what) { return CV_HOST_ARRAY(float, n, what, "main"); }

float* device_floats(size_t n)
{
    float* d = nullptr;
    CV_CHECK(cudaMalloc(&d, (n > 0 ? n : 1) * sizeof(float)));
    return d;
}

// The run's sizes derived from the first micrograph and the settings, checked
// before anything is built: the shrunk micrograph must hold a pixel, and its
// mirror-padded filter frame (twice its width and height, the largest image
// of the road) must stay below 2^31 pixels like every image, which also keeps
// the pick-grid arithmetic within int.
void check_run_sizes(const char* micrograph, const Corvane_Para& para, const RunState& run)
{
    char text[CV_TEXT_BUFFER_SIZE + 256];
    if (run.nxs < 1 || run.nys < 1) {
        snprintf(text, sizeof text,
                 "micrograph %s of %d x %d pixels is smaller than one pixel after the shrink by "
                 "%d of --speed %d",
                 micrograph, run.nx, run.ny, para.shrink, para.speed);
        CV_FATAL("main", text);
    }
    const long long frame = 4LL * run.nxs * run.nys;
    if (frame > 2147483647LL) {
        snprintf(text, sizeof text,
                 "micrograph %s shrunk to %d x %d pixels is too large for the filters (a padded "
                 "frame of %lld pixels); use a higher --speed",
                 micrograph, run.nxs, run.nys, frame);
        CV_FATAL("main", text);
    }
}

// Start-up after the settings: the first micrograph's header sizes the run,
// the templates are prepared once, the host buffers are allocated once, and
// the pick grid's cell side is fixed. Every size is checked before it sizes
// anything. The device memory is taken later (take_run_device_memory).
void prepare_run(const Corvane_Para& para, RunState& run)
{
    const char* first = para.files[0];
    run.head = mrc_new_head();
    // A file that is not a valid MRC file is refused before its header sizes
    // anything.
    fclose(MRC_OPEN_VALID_FILE(first, run.head, "main"));
    run.nx = run.head->nx;
    run.ny = run.head->ny;
    run.nxs = run.nx / para.shrink;
    run.nys = run.ny / para.shrink;
    check_run_sizes(first, para, run);

    // The search pastes every template into a frame of the shrunk size. The
    // templates are read now and prepared (rescaled on the device, shrunk)
    // only when the run takes its device memory: a run that skips every
    // micrograph takes none. Their prepared sizes follow from the setting.
    check_template_setting(para.T, para.template_radius, para.apixT, para.apixM, para.shrink,
                           run.nxs, run.nys);
    const Template_Sizes sizes = template_sizes(para.T, para.template_radius, para.apixT,
                                                para.apixM, para.shrink);
    run.tnx = static_cast<int>(sizes.nx);
    run.tny = static_cast<int>(sizes.ny);
    run.templates = read_or_create_template_data(run.read_tnx, run.read_tny, run.tnz, para.T,
                                                 para.template_radius);
    check_templates_fit_micrograph(run.tnx, run.tny, run.nxs, run.nys);

    run.grid_step = corvane_pick_grid_step(&para);
    Pick_Grid grid = make_pick_grid(run.nxs, run.nys, run.grid_step);
    run.grid_nx = grid.grid_nx;
    run.grid_ny = grid.grid_ny;

    const size_t n_raw = image_pixels(run.nx, run.ny);
    const size_t n_mic = image_pixels(run.nxs, run.nys);
    const size_t n_template = image_pixels(run.tnx, run.tny);
    const size_t n_cells = pick_grid_cells(grid);
    run.raw = host_floats(n_raw, "the micrograph image");
    run.shrunk = host_floats(n_mic, "the shrunk micrograph");
    run.reader.nx = run.nx;
    run.reader.ny = run.ny;
    run.reader.shrink = para.shrink;
    run.reader.raw = run.raw;
    run.reader.shrunk = run.shrunk;
    run.template_scratch = host_floats(n_template, "the template scratch");
    if (para.write_ccmax_mic)
        run.ccmax_stack = host_floats(n_mic * static_cast<size_t>(run.tnz), "the score-map stack");
    run.grid_index = CV_HOST_ARRAY(unsigned, n_cells, "the pick-grid indices", "main");
    run.grid_value = host_floats(n_cells, "the pick-grid scores");
    run.grid_angle = host_floats(n_cells, "the pick-grid angles");
}

// The run's device memory, taken when the run first reaches a micrograph
// that needs work (`micrograph`), before any of its work: its cuFFT plans,
// its buffers, the workspace and the searches' storage, and the template
// spectra cache's budget beyond them. Every micrograph has the first one's
// size, so each needs this much; a device short of it ends the run here with
// the need line, nothing written. The templates are prepared here, their
// rescale drawing from the workspace. From here on every stage of this
// thread draws its device memory from the run's workspace.
void take_run_device_memory(const char* micrograph, const Corvane_Para& para, RunState& run)
{
    // Start-up work, not the micrograph's: its failures are the run's.
    cvreport::clear_current_micrograph();
    const size_t n_mic = image_pixels(run.nxs, run.nys);
    const size_t n_templates = image_pixels(run.tnx, run.tny) * static_cast<size_t>(run.tnz);
    const size_t n_cells = static_cast<size_t>(run.grid_nx) * static_cast<size_t>(run.grid_ny);
    run.workspace = new cvgpu::Device_Workspace();
    // What cuFFT takes once is taken before the reading that the need line
    // states, like the CUDA context and the program's code.
    fft_take_first_plan_memory(run.workspace);
    const cvgpu::Memory_Reading before = cvgpu::read_device_memory();
    const Run_Device_Need need = run_device_need(
        run.nxs, run.nys, run.tnx, run.tny, run.tnz,
        search_angles(para.psi_start, para.psi_end, para.ang_step).size(), run.grid_step,
        template_rescale_device_bytes(run.read_tnx, run.read_tny, run.tnz, para.T, para.apixT,
                                      para.apixM),
        run.workspace);
    run_device_memory_taking(micrograph, para.speed, need, before);

    run.d_templates = device_floats(n_templates);
    run.d_mic = device_floats(n_mic);
    for (int k = 0; k < 2; ++k) {
        run.d_score[k] = device_floats(n_mic);
        run.d_angle[k] = device_floats(n_mic);
    }
    run.d_mask = device_floats(n_mic);
    CV_CHECK(cudaMalloc(&run.d_outlier, n_cells * sizeof(unsigned)));
    run.workspace->hold(need.stage_peak);

    {
        cvgpu::Workspace_Scope rescale(run.workspace, false);
        run.templates = prepare_template_data(run.templates, run.read_tnx, run.read_tny, run.tnz,
                                              para.T, para.apixT, para.apixM, para.shrink);
    }
    upload_prepared_templates(run.d_templates, run.templates, run.template_scratch, run.tnx,
                              run.tny, run.tnz, para.template_radius, para.dont_invertT);
    // The cache takes only memory beyond what the run holds (the searches'
    // storage, taken next, included) and the headroom, which every block of
    // it leaves free, and keeps nothing where recomputing costs less.
    const Search_Layout layout = search_layout(run.nxs, run.nys, run.tnx, run.tny);
    const size_t values = static_cast<size_t>(layout.fnx / 2 + 1) * static_cast<size_t>(layout.fny);
    size_t budget = template_spectra_budget(need.search_held);
    if (!template_spectra_pay(values)) budget = 0;
    size_t free_bytes = 0, total_bytes = 0;
    CV_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
    run.search = search_store_new(run.tnz, budget, device_memory_headroom(total_bytes));
    search_store_prepare(run.search, run.nxs, run.nys, run.tnx, run.tny, para.psi_start,
                         para.psi_end, para.ang_step);
    run_device_memory_taken();
    cvgpu::thread_workspace() = cvgpu::Workspace_Use{run.workspace, false};
    cvreport::set_current_micrograph(micrograph);
}

[[noreturn]] void fail_write(const char* name)
{
    print_cannot_write(name);
    CV_FATAL("main", "write file failed.");
}

// Opens the micrograph and reads its header into the run's header. The
// run's buffers are sized from the first micrograph, so any other size ends
// the run, as does an odd one.
FILE* open_micrograph(const char* micrograph, const RunState& run)
{
    FILE* fp = MRC_OPEN_VALID_FILE(micrograph, run.head, "main");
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
    return fp;
}

// Opens the micrograph, checks its header and reads section 0 into the run's
// raw image.
void read_micrograph(const char* micrograph, const RunState& run)
{
    FILE* fp = open_micrograph(micrograph, run);
    mrc_read_slice(fp, run.head, 0, 'z', run.raw);
    fclose(fp);
}

// The micrograph after index i that the run will process, as far as the
// skip test of --do_unfinished can tell now (the test at the micrograph
// itself decides); -1 when there is none.
int next_to_process(const Corvane_Para& para, int i)
{
    for (int j = i + 1; j < para.nfiles; ++j) {
        if (!para.do_unfinished) return j;
        Micrograph_Outputs outputs;
        micrograph_outputs_init(outputs, para.files[j]);
        if (!micrograph_outputs_done(outputs)) return j;
    }
    return -1;
}

// Shrinks the raw image unless the reader has, and uploads the shrunk
// micrograph; the host buffers are then free, and the reader goes on with
// micrograph next (if any) while this one is picked.
void upload_micrograph(bool shrunk, int next, const Corvane_Para& para, RunState& run)
{
    if (!shrunk) cpu_2d_meanshrink(run.shrunk, run.raw, run.head->nx, run.head->ny, para.shrink);
    memcpy_H2D(run.d_mic, run.shrunk, image_pixels(run.nxs, run.nys) * sizeof(float));
    if (next >= 0) read_ahead_start(run.reader, next, para.files[next]);
}

// Normalises the uploaded micrograph, detects ice and contamination,
// band-passes, builds the mask and normalises over it.
void normalise_micrograph(Micrograph_Outputs& outputs, const Corvane_Para& para,
                          const RunState& run)
{
    const size_t n = image_pixels(run.nxs, run.nys);
    hcuda_norm_inplace(run.d_mic, n, 1.0f, 0.0f);

    Ice_Output_Names ice;
    if (output_is_written(OUT_REJECTED, para))
        ice.rejected = micrograph_output_begin(outputs, OUT_REJECTED);
    if (output_is_written(OUT_LAVE, para)) ice.lave = micrograph_output_begin(outputs, OUT_LAVE);
    if (output_is_written(OUT_LSIGMA, para))
        ice.lsigma = micrograph_output_begin(outputs, OUT_LSIGMA);
    hcuda_2d_ice_detect_to(run.d_mic, run.nxs, run.nys, run.d_outlier, ice, &para);

    const float apix = shrunk_pixel_size(para);
    hcuda_2d_bandpass_guas_mpad_inplace(run.d_mic, run.nxs, run.nys, apix, para.lp, para.hp);
    hcuda_norm_inplace(run.d_mic, n, 1.0f, 0.0f);

    hcuda_2d_generate_mask_by_coords(run.d_mask, run.d_mic, run.nxs, run.nys, run.grid_step,
                                     run.d_outlier, 0);
    if (output_is_written(OUT_MASK, para))
        mrcf_write_xyz_ddata(micrograph_output_begin(outputs, OUT_MASK), run.d_mask, run.nxs,
                             run.nys, 1, apix);
    hcuda_norm_withmask_inplace(run.d_mic, run.d_mask, n, 1.0f, 0.0f);
    if (output_is_written(OUT_BGFREE, para))
        mrcf_write_xyz_ddata(micrograph_output_begin(outputs, OUT_BGFREE), run.d_mic, run.nxs,
                             run.nys, 1, apix);
}

// One line when the template spectra cache gave its memory back to the
// micrograph's work since the last look.
void report_given_back_memory(const RunState& run, const char* micrograph)
{
    const size_t bytes = search_store_take_given_back(run.search);
    if (bytes == 0) return;
    const size_t mb = size_t(1) << 20;
    printf("Device memory ran short while processing micrograph %s: the template spectra cache "
           "gave back %zu MB and keeps no spectra for the rest of the run.\n",
           micrograph, (bytes + mb - 1) / mb);
}

// Peak search of template t's maps into the run's host grids. Only CUDA
// statuses can fail here, and a failed one ends the run at once, so it may
// run on a thread of its own, one that drives the run's device.
void find_template_peaks(const Corvane_Para& para, const RunState& run, int t)
{
    gpu_find_filter_ccmax_psi_grids_exclusive(run.d_score[t % 2], run.d_angle[t % 2],
                                              run.grid_index, run.grid_value, run.grid_angle,
                                              para.cc_cutoff, run.nxs, run.nys, run.grid_step,
                                              run.d_outlier,
                                              static_cast<unsigned>(run.grid_nx * run.grid_ny));
}

// Template t's raw pick lines from the host grids, and its score map into the
// host stack when the stack is written.
void write_template_picks(FILE* raw_file, const char* raw_name, const Corvane_Para& para,
                          const RunState& run, int t)
{
    if (output_pellimark_coord_one_temp(raw_file, run.grid_index, run.grid_value, run.grid_angle,
                                        t, run.grid_nx * run.grid_ny, run.nxs, run.nys,
                                        para.boxsize / para.shrink) != 0)
        fail_write(raw_name);
    if (para.write_ccmax_mic) {
        const size_t n = image_pixels(run.nxs, run.nys);
        memcpy_D2H(run.ccmax_stack + n * static_cast<size_t>(t), run.d_score[t % 2],
                   n * sizeof(float));
    }
}

// Search, peak search and raw pick lines of every template; the score maps
// go into the host stack when they are to be written. The peak search of one
// template runs on a thread of its own beside the search of the next, in
// its own pair of maps; its picks are written once that search is done, so
// the raw pick file and the stack are written in template order as before.
void search_all_templates(FILE* raw_file, const char* raw_name, const char* micrograph,
                          const Corvane_Para& para, const RunState& run)
{
    const size_t n_template = image_pixels(run.tnx, run.tny);
    std::thread peaks;
    for (int t = 0; t < run.tnz; ++t) {
        printf("Template %03d\n", t + 1);
        pellimark_ccmax_psi_by_one_template(run.search, t, run.d_mic, run.d_mask,
                                            run.d_score[t % 2], run.d_angle[t % 2], 1, run.nxs,
                                            run.nys,
                                            run.d_templates + n_template * static_cast<size_t>(t),
                                            run.tnx, run.tny, para.template_radius,
                                            para.psi_start, para.psi_end, para.ang_step);
        if (peaks.joinable()) peaks.join();
        report_given_back_memory(run, micrograph);
        if (t > 0) write_template_picks(raw_file, raw_name, para, run, t - 1);
        try {
            peaks = cvgpu::device_thread([&para, &run, t] {
                cvgpu::Workspace_Scope beside(run.workspace, true);
                find_template_peaks(para, run, t);
            });
        } catch (const std::system_error&) {
            find_template_peaks(para, run, t);  // no thread to spare
        }
    }
    if (peaks.joinable()) peaks.join();
    report_given_back_memory(run, micrograph);
    if (run.tnz > 0) write_template_picks(raw_file, raw_name, para, run, run.tnz - 1);
}

// The picking road of micrograph index, from creating its raw pick file to
// its final pick files: reading ("READING" time; the reader may have read and
// shrunk it already), shrinking, normalisation, ice detection, band-pass,
// mask and masked normalisation ("NORMALIZATION" time), the search, peak
// search and raw picks of every template, the final box and STAR files and
// the optional images and particles. Once the micrograph is uploaded, the
// reader reads micrograph next. Every file goes to its temporary name in
// outputs; the caller renames the set into place. Called with the READING
// stage open; leaves the PICKING stage open. Returns the number of final picks.
int pick_one_micrograph(int index, int next, Micrograph_Outputs& outputs,
                        const Corvane_Para& para, RunState& run)
{
    const char* micrograph = para.files[index];
    const char* raw_name = micrograph_output_begin(outputs, OUT_RAW_PICKS);
    FILE* raw_file = open_output_file(raw_name, "w+");
    if (raw_file == nullptr) {
        print_cannot_write(raw_name);
        CV_FATAL("main", "open file failed.");
    }
    const bool shrunk = read_ahead_take(run.reader, index);
    if (shrunk)
        *run.head = run.reader.head;
    else
        read_micrograph(micrograph, run);
    stage_toc("READING");
    stage_tic();

    upload_micrograph(shrunk, next, para, run);
    normalise_micrograph(outputs, para, run);
    report_given_back_memory(run, micrograph);
    stage_toc("NORMALIZATION");
    stage_tic();

    search_all_templates(raw_file, raw_name, micrograph, para, run);
    if (output_is_written(OUT_CCMAX, para))
        mrcf_write_xyz_data(micrograph_output_begin(outputs, OUT_CCMAX), run.ccmax_stack, run.nxs,
                            run.nys, run.tnz, shrunk_pixel_size(para));
    // A full disk shows at the flush or the close of the buffered stream.
    CV_CLOSE_TEXT_OUTPUT(raw_file, raw_name, "main");

    const char* box_name = micrograph_output_begin(outputs, OUT_BOX);
    box_filter(run.nxs, run.nys, para.max_dist_px, para.cc_cutoff,
               static_cast<float>(para.shrink), para.boxsize, para.boxsize, raw_name, box_name, 2);
    const int final_picks = get_ptcl_number_from_boxf(box_name);
    if (output_is_written(OUT_STAR, para))
        box_filter(run.nxs, run.nys, para.max_dist_px, para.cc_cutoff,
                   static_cast<float>(para.shrink), para.boxsize, para.boxsize, raw_name,
                   micrograph_output_begin(outputs, OUT_STAR), 1);
    if (output_is_written(OUT_PARTICLES, para) &&
        mrcf_x2d_extract_ptcls_to(micrograph, box_name, para.boxsize, para.apixM,
                                  micrograph_output_begin(outputs, OUT_PARTICLES)) != 0)
        micrograph_output_drop(outputs, OUT_PARTICLES);  // no stack, as the warning said
    report_given_back_memory(run, micrograph);
    return final_picks;
}

void release_run(RunState& run)
{
    read_ahead_take(run.reader, -1);  // a micrograph read for nothing (skipped after all)
    mrc_delete_head(run.head);
    free(run.raw);
    free(run.shrunk);
    destroy_template_data(run.templates);
    free(run.template_scratch);
    free(run.ccmax_stack);
    free(run.grid_index);
    free(run.grid_value);
    free(run.grid_angle);
    if (run.workspace != nullptr) {  // the run took its device memory
        CV_CHECK(cudaFree(run.d_templates));
        CV_CHECK(cudaFree(run.d_mic));
        for (int k = 0; k < 2; ++k) {
            CV_CHECK(cudaFree(run.d_score[k]));
            CV_CHECK(cudaFree(run.d_angle[k]));
        }
        CV_CHECK(cudaFree(run.d_mask));
        CV_CHECK(cudaFree(run.d_outlier));
        search_store_delete(run.search);
        cvgpu::thread_workspace() = cvgpu::Workspace_Use{nullptr, false};
        delete run.workspace;
    }
    run = RunState();
}

}  // namespace

int main(int argc, char** argv)
{
    // The runtime loads all device code when it starts, before the run
    // reads what the device has free, not at a kernel's first launch (lazily,
    // as CUDA 12.2 and later do unless told): a kernel first launched in a
    // micrograph would otherwise take device memory that the run never
    // counted and that other processes may hold by then. A value the user
    // set (LAZY too) is replaced.
    setenv("CUDA_MODULE_LOADING", "EAGER", 1);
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

    // Nothing is written before every output name of the run is known not to
    // be an input or another micrograph's output.
    check_output_name_limits(para);
    check_outputs_spare_inputs(para);

    RunState run;
    prepare_run(para, run);
    stage_toc("PREPARATION");

    // What this run did with its micrographs, for the summary.
    int picked = 0, skipped_done = 0, skipped_held = 0, skipped_refused = 0;
    long long final_picks = 0;

    for (int i = 0; i < para.nfiles; ++i) {
        stage_tic();  // READING
        const char* micrograph = para.files[i];
        cvreport::set_current_micrograph(micrograph);
        Micrograph_Outputs outputs;
        micrograph_outputs_init(outputs, micrograph);
        // Another run at work on this micrograph in the same folder keeps it:
        // it is not done, so a later --do_unfinished run takes it up if that
        // run fails.
        if (!micrograph_outputs_lock(outputs)) {
            ++skipped_held;
            stage_drop();
            cvreport::clear_current_micrograph();
            continue;
        }
        const bool done = para.do_unfinished && micrograph_outputs_done(outputs);
        // Whether the set can be redone here, before anything of it changes.
        if (!done) {
            micrograph_outputs_check_kinds(outputs, para);
            micrograph_outputs_writable(outputs);
            if (!micrograph_outputs_replaceable(outputs, para)) {
                ++skipped_refused;
                micrograph_outputs_unlock(outputs);
                stage_drop();
                cvreport::clear_current_micrograph();
                continue;
            }
        }
        // What a killed run left behind goes, whether the set is redone or not.
        micrograph_outputs_remove_stale(outputs);
        if (done) {
            printf("Micrograph %s has already been processed. Automatically skipped.\n", micrograph);
            ++skipped_done;
            micrograph_outputs_unlock(outputs);
            stage_drop();
            cvreport::clear_current_micrograph();
            continue;
        }
        if (run.workspace == nullptr) {
            // A micrograph this run cannot pick is refused for that before
            // the run takes device memory for it.
            fclose(open_micrograph(micrograph, run));
            take_run_device_memory(micrograph, para, run);
        }
        const int next = next_to_process(para, i);
        // Spectra kept now are read back only by a later micrograph.
        search_store_keep_new_spectra(run.search, next >= 0);
        final_picks += pick_one_micrograph(i, next, outputs, para, run);
        micrograph_outputs_commit(outputs);
        ++picked;
        micrograph_outputs_unlock(outputs);
        printf("File %s finished.\n", micrograph);
        stage_toc("PICKING");
        cvreport::clear_current_micrograph();
    }

    const int files_given = para.nfiles;
    release_run(run);
    corvane_free_parameters(&para);

    for (int i = 0; i < 129; ++i) putchar('#');
    // The closing line counts every name given; this one says what the run
    // did with them. Micrographs another run held are not done.
    printf("\n");
    if (skipped_refused > 0)
        printf("Micrographs skipped for files of other users that this run may not replace, not "
               "done: %d.\n",
               skipped_refused);
    printf("Micrographs picked by this run: %d (final picks written: %lld); skipped as already "
           "processed: %d; skipped as held by another run, not done: %d.\n",
           picked, final_picks, skipped_done, skipped_held);
    printf("All %d files finished successfully:\n", files_given);
    stage_toc("TOTAL");
    for (int i = 0; i < 129; ++i) putchar('#');
    printf("\n\n");
    corvane_put_one_random_tip();
    return 0;
}
