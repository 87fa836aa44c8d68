// Writes the push commands of a description as the daemon builds them, for
// the test-bed scale run (bench/testbed_scale.py):
//   bench_push_commands DESCRIPTION DIR
// DIR/NNN.cmd holds the command line that runuser -l hands to the deploy
// account's shell for node NNN, DIR/NNN.in that push's standard input.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "deploy/commands.hpp"
#include "experiment/deployable.hpp"
#include "experiment/reader.hpp"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DESCRIPTION DIR\n", argv[0]);
        return 2;
    }
    expdeployd::exp_ptr record = expdeployd::read_file(argv[1]);
    if (!record) return 1;
    const expdeployd::vetted_exp vetted = expdeployd::vet_exp(std::move(record));
    if (const auto* refusals = std::get_if<std::vector<expdeployd::refusal>>(&vetted)) {
        std::fprintf(stderr, "%s: %s: refused: %s\n", argv[0], argv[1], expdeployd::join_messages(*refusals).c_str());
        return 1;
    }
    const expdeployd::deployable& exp = std::get<expdeployd::deployable>(vetted);
    const expdeployd::deploy_settings settings;
    for (std::size_t i = 0; i < exp.nodes().size(); ++i) {
        const expdeployd::command push = expdeployd::push_command(exp, exp.nodes()[i], settings);
        char name[32];
        std::snprintf(name, sizeof name, "/%03zu", i);
        const std::string base = std::string(argv[2]) + name;
        // runuser -l USER -c COMMAND_LINE
        if (push.argv.size() != 5 || !write_file(base + ".cmd", push.argv[4]) ||
            !write_file(base + ".in", push.input.value_or(""))) {
            std::fprintf(stderr, "%s: cannot write the push of node %zu\n", argv[0], i);
            return 1;
        }
    }
    return 0;
}
