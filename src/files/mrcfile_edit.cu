// Editing float MRC files: appending or rewriting sections, writing a YZ
// plane, exchanging the y and z axes of a volume, and comparing the sizes of
// two headers. Writes are checked: a full disk ends the program.

#include <cstdint>
#include <cstdlib>

#include "files/mrcfile.h"
#include "platform/report.h"

namespace {

int64_t section_floats(const MRC_HEAD* head)
{
    return (int64_t)head->nx * head->ny;
}

// Values of a section as bytes; a record with negative sizes has none.
size_t section_bytes(const MRC_HEAD* head)
{
    int64_t n = section_floats(head);
    return n > 0 ? (size_t)n * sizeof(float) : 0;
}

[[noreturn]] void flip_open_failed()
{
    printf("\nCannot open file strike any key exit!");
    cvreport::exit_failure();
}

// One section of nx * ny 4-byte values appended at the end of the file.
void append_section(FILE* fp, const MRC_HEAD* head, const void* section, const char* func)
{
    fseek(fp, 0, SEEK_END);
    mrc_fwrite_or_die(section, section_bytes(head), fp, nullptr, func);
}

}  // namespace

int mrc_add_slice(FILE* fp, const MRC_HEAD* head, const float* section)
{
    append_section(fp, head, section, "mrc_add_slice");
    return 0;
}

int mrc_add_slice_byte(FILE* fp, const MRC_HEAD* head, const void* section)
{
    append_section(fp, head, section, "mrc_add_slice_byte");
    return 0;
}

int mrc_add_sliceN(FILE* fp, const MRC_HEAD* head, const float* section, int n)
{
    const int64_t offset = MRC_HEAD_BYTES + (int64_t)n * section_floats(head) * 4;
    fseek(fp, (long)offset, SEEK_SET);
    mrc_fwrite_or_die(section, section_bytes(head), fp, nullptr, "mrc_add_sliceN");
    return 0;
}

void mrc_update_slcX(FILE* fp, int n, const float* plane)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_read_head(fp, &head);
    const int64_t nx = head.nx;
    const int64_t count = (int64_t)head.ny * head.nz;
    // One value per row of the volume, column n: y fastest, then z.
    fseek(fp, (long)(MRC_HEAD_BYTES + 4 * (int64_t)n), SEEK_SET);
    for (int64_t i = 0; i < count; i++) {
        mrc_fwrite_or_die(plane + i, sizeof(float), fp, nullptr, "mrc_update_slcX");
        fseek(fp, (long)((nx - 1) * 4), SEEK_CUR);
    }
    mrc_fflush_or_die(fp, nullptr, "mrc_update_slcX");
}

int mrc_flipyz(const char* in_name, const char* out_name)
{
    printf("\nBegin flipping:");
    FILE* fin = fopen(in_name, "r");
    if (!fin) flip_open_failed();
    // Refused before "w+" empties the input.
    if (mrc_names_open_file(fin, out_name)) {
        printf("\nCannot write to file %s. It is the input file %s.\n", out_name, in_name);
        CV_FATAL("mrc_flipyz", "output would overwrite the input");
    }
    FILE* fout = fopen(out_name, "w+");
    if (!fout) flip_open_failed();

    MRC_HEAD* head_in = mrc_new_head();
    MRC_HEAD* head_out = mrc_new_head();
    mrc_read_head(fin, head_in);
    mrc_read_head(fin, head_out);
    // The plane buffer is sized from the header, so the header must describe
    // the file before anything is allocated.
    if (mrc_check_fsize(fin, head_in) != 0) CV_FATAL("mrc_flipyz", "File size error!");
    head_out->ny = head_in->nz;
    head_out->nz = head_in->ny;
    head_out->mode = MRC_MODE_FLOAT;
    // The input's rows become sections: the pixel sizes along y and z change places.
    float apix_x, apix_y, apix_z;
    mrc_get_head_pixel_size(head_in, &apix_x, &apix_y, &apix_z);
    mrc_set_head_image_stack(head_out, apix_x, apix_z, apix_y);
    mrc_write_head(fout, head_out);

    const size_t plane = (size_t)head_in->nx * (size_t)head_in->nz;
    float* buf = (float*)malloc(plane * sizeof(float));
    if (!buf) CV_FATAL("mrc_flipyz", "host memory allocation failed");
    // Row k of every input section becomes output section k.
    for (int k = 0; k < head_in->ny; k++) {
        mrc_read_slice(fin, head_in, k, 'y', buf);
        mrc_add_slice(fout, head_out, buf);
    }
    mrc_rewrite_head_statistics(fout, head_out, out_name, "mrc_flipyz");
    free(buf);
    mrc_delete_head(head_in);
    mrc_delete_head(head_out);
    fclose(fin);
    mrc_fclose_or_die(fout, out_name, "mrc_flipyz");
    printf("\nflipping finished!\n");
    return 0;
}

int check_mrc_head_sizes_two(const char* name1, const char* name2, const MRC_HEAD* head1,
                             const MRC_HEAD* head2)
{
    if (head1->nx == head2->nx && head1->ny == head2->ny && head1->nz == head2->nz &&
        head1->mode == head2->mode)
        return 0;
    printf("Micrograph \033[1m%s\033[m has a different size or format from  \033[1m%s\033[m.\n"
           "Check if all the micrographs are the same sizes and format? \n ",
           name1, name2);
    printf("      Nx      Ny      Nz      Mode             File:\n");
    printf("      %-8d%-8d%-8d%-18s  %s\n", head1->nx, head1->ny, head1->nz,
           mrc_get_head_mode(head1), name1);
    printf("      %-8d%-8d%-8d%-18s  %s\n", head2->nx, head2->ny, head2->nz,
           mrc_get_head_mode(head2), name2);
    cvreport::exit_failure();
}
