// The built daemon as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "deploy/settings.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_whole;

// Starts argv in dir with standard output and error going to files there.
pid_t start_in(const fs::path& dir, std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status;
    waitpid(pid, &status, 0);
    return status;
}

TEST(Daemon, EndsWithStatus1WhenThereIsNoDropFolder) {
    testing_support::scratch_dir dir;
    const int status = wait_for(start_in(dir.path(), {EXPDEPLOYD_BIN}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_whole(dir.path() / "stderr.txt"), "Dossier toflash non trouvable: No such file or directory\n");
    EXPECT_EQ(read_whole(dir.path() / "stdout.txt"), "");
}

TEST(Daemon, WritesTheStartMessageOnceIntoAFileAndEndsWhenTheFolderGoes) {
    testing_support::fake_bed bed;
    bed.drop("exp12",
             "exp_id: 12\nname: blink test\ndate: 2000-01-01T00:00\ntime: 01:30\narch: x86\ndir: blink\n"
             "nodes: [led@node1, led@node2]\n");
    const expdeployd::deploy_settings settings = bed.settings();
    const pid_t daemon = start_in(bed.root(), {EXPDEPLOYD_TEST_BIN, "0", "1", settings.files_root,
                                               settings.playbook_path, settings.inventory_path_format});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(bed.root() / "toflash/exp12.started") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(bed.root() / "toflash/exp12.started"));
    // Let a few more scans pass, then take the drop folder away.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    fs::remove_all(bed.root() / "toflash");
    const int status = wait_for(daemon);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_whole(bed.root() / "stdout.txt"), "Starting deployment of \"[12] blink test\" ...\n");
    EXPECT_EQ(read_whole(bed.root() / "stderr.txt"), "Dossier toflash non trouvable: No such file or directory\n");
    const auto calls = bed.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls.back().program, "ansible-playbook");
}

}  // namespace
