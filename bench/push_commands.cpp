// Writes the push commands of a description as the daemon builds them, for
// the test-bed scale run (bench/testbed_scale.py):
//   bench_push_commands DESCRIPTION DIR
// DIR/NNN.cmd holds the command line that runuser -l hands to the deploy
// account's shell for node NNN, DIR/NNN.in that push's standard input.
#include <cstdio>
#include <fstream>
#include <string>

#include "deploy/commands.hpp"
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
    const expdeployd::exp_ptr exp = expdeployd::read_file(argv[1]);
    if (!exp) return 1;
    const expdeployd::deploy_settings settings;
    for (int i = 0; i < exp->node_count; ++i) {
        const expdeployd::command push = expdeployd::push_command(*exp, exp->nodes[i], settings);
        char name[16];
        std::snprintf(name, sizeof name, "/%03d", i);
        const std::string base = std::string(argv[2]) + name;
        // runuser -l USER -c COMMAND_LINE
        if (push.argv.size() != 5 || !write_file(base + ".cmd", push.argv[4]) ||
            !write_file(base + ".in", push.input.value_or(""))) {
            std::fprintf(stderr, "%s: cannot write the push of node %d\n", argv[0], i);
            return 1;
        }
    }
    return 0;
}
