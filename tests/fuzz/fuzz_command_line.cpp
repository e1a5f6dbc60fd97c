// Fuzz harness of the command line: the input's lines are the words after
// the program name. They go through the parser, the settings listing, the
// check that no output overwrites an input, and, for the generated template,
// the check of the template size against a 4096 x 4096 micrograph. Nothing
// is read from the named files and nothing is written.
#include <strings.h>

#include <string>
#include <vector>

#include "files/str_utils.h"
#include "fuzz_support.h"
#include "picker/pellimark50_help.h"
#include "picker/pellimark50_output_set.h"
#include "picker/pellimark50_para.h"
#include "picker/pellimark50_templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // At most 64 words of at most 4096 bytes each.
    std::vector<std::string> words = {"corvane_cpu"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 65; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') {
            words.push_back(word);
            word.clear();
        } else if (word.size() < 4096) {
            word += c;
        }
    }
    if (!word.empty() && words.size() < 65) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    fuzz::run_refusable([&] {
        if (argc < 2) {
            corvane_help(argv[0]);
            return;
        }
        if (is_keywd_help(argv[1])) {
            corvane_help_full(argv[0]);
            return;
        }
        Corvane_Para para;
        corvane_init_parameters(argc, &para);
        corvane_get_parameters(argc, argv.data(), &para);
        corvane_put_parameters(argc, argv.data(), &para);
        check_outputs_spare_inputs(para);
        if (strcasecmp(para.T, "NULL") == 0 || strcasecmp(para.T, "NONE") == 0)
            check_template_setting(para.T, para.template_radius, para.apixT, para.apixM,
                                   para.shrink, 4096 / para.shrink, 4096 / para.shrink);
        corvane_pick_grid_step(&para);
        corvane_free_parameters(&para);
    });
    return 0;
}
