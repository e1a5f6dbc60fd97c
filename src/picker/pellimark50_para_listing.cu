// The settings listing printed after parsing: the options as typed, the
// settings in effect, and the micrographs of the run.
#include <cstdio>
#include <cstdlib>

#include "files/str_utils.h"
#include "picker/pellimark50_para.h"
#include "platform/gpu.h"

namespace {

// Where an as-typed line takes its value from.
enum ListingSource { kNextText, kNextFloat, kNextInt, kRecordInt, kRecordFloat };

struct ListingOption {
    const char* name;
    const char* format;
    ListingSource source;
    const int* int_field;
    const float* float_field;
};

void put_rule(char c, int count)
{
    for (int i = 0; i < count; ++i) putchar(c);
    putchar('\n');
}

// Walks the words again: a matched option prints its line; an option whose
// line shows the next word skips that word, the others leave it to be tested
// on its own.
void put_options_as_typed(int argc, char** argv, const Corvane_Para* p)
{
    const ListingOption options[] = {
        {"T", "       --T                  %s\n", kNextText, nullptr, nullptr},
        {"apixM", "       --apixM              %.3f\n", kNextFloat, nullptr, nullptr},
        {"diameter", "       --diameter           %.2f\n", kNextFloat, nullptr, nullptr},
        {"apixT", "       --apixT              %.3f\n", kNextFloat, nullptr, nullptr},
        {"ang_step", "       --ang_step           %.2f\n", kNextFloat, nullptr, nullptr},
        {"speed", "       --speed              %d\n", kNextInt, nullptr, nullptr},
        {"boxsize", "       --boxsize            %d\n", kNextInt, nullptr, nullptr},
        {"max_dist", "       --max_dist           %.2f\n", kNextFloat, nullptr, nullptr},
        {"update_T", "       --update_T           %d\n", kRecordInt, &p->update_T, nullptr},
        {"cc_cutoff", "       --cc_cutoff          %.3f\n", kNextFloat, nullptr, nullptr},
        {"lsigma_cutoff", "       --lsigma_cutoff      %.3f\n", kNextFloat, nullptr, nullptr},
        {"lsigma_D", "       --lsigma_D           %.3f\n", kNextFloat, nullptr, nullptr},
        {"lave_min", "       --lave_min           %.3f\n", kNextFloat, nullptr, nullptr},
        {"lave_max", "       --lave_max           %.3f\n", kNextFloat, nullptr, nullptr},
        {"lave_D", "       --lave_D             %.3f\n", kNextFloat, nullptr, nullptr},
        {"dont_invertT", "       --dont_invertT       %d\n", kRecordInt, &p->dont_invertT, nullptr},
        {"lp", "       --lp                 %.3f\n", kRecordFloat, nullptr, &p->lp},
        {"hp", "       --hp                 %.3f\n", kRecordFloat, nullptr, &p->hp},
        {"do_ctf", "       --do_ctf             %d\n", kRecordInt, &p->do_ctf, nullptr},
        {"do_local_ctf", "       --local_ctf          %d\n", kRecordInt, &p->do_local_ctf, nullptr},
        {"kV", "       --kV                 %.2f\n", kNextFloat, nullptr, nullptr},
        {"cs", "       --cs                 %.2f\n", kNextFloat, nullptr, nullptr},
        {"ac", "       --ac                 %.2f\n", kNextFloat, nullptr, nullptr},
        {"write_ccmax_mic", "       --write_ccmax_mic       %d\n", kRecordInt, &p->write_ccmax_mic,
         nullptr},
        {"write_pf_mic", "       --write_pf_mic      %d\n", kRecordInt, &p->write_pf_mic, nullptr},
        {"write_lave_mic", "       --write_lave_mic    %d\n", kRecordInt, &p->write_lave_mic,
         nullptr},
        {"write_bgfree_mic", "       --write_bgfree_mic  %d\n", kRecordInt, &p->write_bgfree_mic,
         nullptr},
        {"write_lsigma_mic", "       --write_lsigma_mic  %d\n", kRecordInt, &p->write_lsigma_mic,
         nullptr},
        {"write_mic_mask", "       --write_mic_mask    %d\n", kRecordInt, &p->write_mic_mask,
         nullptr},
        {"write_star", "       --write_star        %d\n", kRecordInt, &p->write_star, nullptr},
        {"do_unfinished", "       --do_unfinished      %d\n", kRecordInt, &p->do_unfinished,
         nullptr},
        {"extract_raw", "       --extract_raw       %d\n", kRecordInt, &p->extract_raw, nullptr},
        {"extract_pf", "       --extract_pf        %d\n", kRecordInt, &p->extract_pf, nullptr},
        {"gid", "       --gid               %d\n", kNextInt, nullptr, nullptr},
    };

    for (int i = 1; i < argc; ++i) {
        for (const ListingOption& option : options) {
            if (!keywd_cmp(argv[i], option.name)) continue;
            const bool takes_next = option.source == kNextText || option.source == kNextFloat ||
                                    option.source == kNextInt;
            if (takes_next && i + 1 >= argc) break;
            switch (option.source) {
            case kNextText: printf(option.format, argv[i + 1]); break;
            case kNextFloat: printf(option.format, atof(argv[i + 1])); break;
            case kNextInt: printf(option.format, atoi(argv[i + 1])); break;
            case kRecordInt: printf(option.format, *option.int_field); break;
            case kRecordFloat: printf(option.format, static_cast<double>(*option.float_field)); break;
            }
            if (takes_next) ++i;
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
    put_rule('*', 99);
    printf("User input parameters:\n");
    put_options_as_typed(argc, argv, para);
    printf("\nAll parameters to be used:\n");
    put_settings_in_effect(para);
    printf("\n\nAll %d files to be used:\n", para->nfiles);
    for (int i = 0; i < para->nfiles; ++i) printf("        %s\n", para->files[i]);
    return 0;
}
