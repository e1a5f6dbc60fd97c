// The settings listing printed after parsing: the options as typed, the
// settings in effect, and the micrographs of the run.
#include <cstdio>
#include <cstdlib>

#include "picker/pellimark50_help.h"
#include "picker/pellimark50_para.h"
#include "picker/pellimark50_para_options.h"
#include "platform/gpu.h"

namespace {

// Walks the words again: a matched option prints its as-typed line. A line
// that shows the next word skips that word; a line from the record leaves
// the next word to be tested on its own.
void put_options_as_typed(int argc, char** argv, const Corvane_Para* p)
{
    for (int i = 1; i < argc; ++i) {
        const CorvaneOption* option = corvane_find_option(argv[i]);
        if (option == nullptr) continue;
        if (option->typed_from_record) {
            if (option->kind == OptionKind::kFloat)
                printf(option->typed_line, static_cast<double>(p->*option->real));
            else
                printf(option->typed_line, p->*option->integer);
            continue;
        }
        if (i + 1 >= argc) break;
        const char* value = argv[++i];
        double real = 0.0;
        int whole = 0;
        switch (option->kind) {
        case OptionKind::kText: printf(option->typed_line, value); break;
        case OptionKind::kFloat:
            corvane_read_float_word(value, real);
            printf(option->typed_line, real);
            break;
        default:
            corvane_read_int_word(value, whole);
            printf(option->typed_line, whole);
            break;
        }
    }
}

void put_settings_in_effect(const Corvane_Para* p)
{
    printf("Basic options:  \n");
    printf("       --T                    %s\n", p->T);
    printf("       --apixM                %.3f\n", p->apixM);
    printf("       --diameter             %.2f\n", p->diameter);
    printf("       --apixT                %.3f\n", p->apixT);
    printf("Additional options:  \n");
    printf("       --ang_step             %.2f\n", p->ang_step);
    printf("       --speed                %d\n", p->speed);
    printf("       --boxsize              %d\n", p->boxsize);
    printf("       --max_dist             %.2f\n", p->max_dist);
    printf("       --cc_cutoff            %.3f\n", p->cc_cutoff);
    printf("       --lsigma_cutoff        %.3f\n", p->lsigma_cutoff);
    printf("       --lsigma_D             %.3f\n", p->lsigma_D);
    printf("       --lave_min             %.3f\n", p->lave_min);
    printf("       --lave_max             %.3f\n", p->lave_max);
    printf("       --lave_D               %.3f\n", p->lave_D);
    printf("       --dont_invertT         %d\n", p->dont_invertT);
    printf("       --lp                   %.2f\n", p->lp);
    printf("       --hp                   %.2f\n", p->hp);
    printf("CTF options: \n");
    printf("       --do_ctf               %d\n", p->do_ctf);
    printf("       --do_local_ctf         %d\n", p->do_local_ctf);
    printf("       --kV                   %.2f\n", p->kV);
    printf("       --cs                   %.2f\n", p->cs);
    printf("       --ac                   %.2f\n", p->ac);
    printf("I/O options:  \n");
    printf("       --write_ccmax_mic      %d\n", p->write_ccmax_mic);
    printf("       --write_pf_mic         %d\n", p->write_pf_mic);
    printf("       --write_lave_mic       %d\n", p->write_lave_mic);
    printf("       --write_bgfree_mic     %d\n", p->write_bgfree_mic);
    printf("       --write_lsigma_mic     %d\n", p->write_lsigma_mic);
    printf("       --write_mic_mask       %d\n", p->write_mic_mask);
    printf("       --write_star           %d\n", p->write_star);
    printf("       --do_unfinished        %d\n", p->do_unfinished);
    printf("       --extract_raw          %d\n", p->extract_raw);
    printf("       --extract_pf           %d\n", p->extract_pf);
    printf("       --gid                  %d\n", p->gid);
}

}  // namespace

int corvane_put_parameters(int argc, char** argv, Corvane_Para* para)
{
    corvane_put_rule('*', 99);
    printf("User input parameters:\n");
    put_options_as_typed(argc, argv, para);
    printf("\nAll parameters to be used:\n");
    put_settings_in_effect(para);
    printf("\n\nAll %d files to be used:\n", para->nfiles);
    for (int i = 0; i < para->nfiles; ++i) printf("        %s\n", para->files[i]);
    return 0;
}
