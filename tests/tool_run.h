// Runs the qir tool built beside the tests, as a user would from a shell,
// and collects what it prints.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qir::test {

struct ToolRun {
    int status;       // exit status, -1 when the tool did not exit normally
    std::string out;  // standard output and standard error
};

inline ToolRun run_tool(const std::string& args) {
    const std::string command = std::string(QIR_TOOL) + " " + args + " 2>&1";
    ToolRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A scratch directory the tool runs in; removed at the end.
class ToolDir {
public:
    ToolDir() {
        std::string t = (std::filesystem::temp_directory_path() / "qir-tool-XXXXXX").string();
        if (mkdtemp(t.data())) path_ = t;
    }
    ~ToolDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    struct Run {
        int status;
        std::string out, err;  // standard output, standard error
    };
    // Runs `qir ARGS` (shell words) here, with `input` on standard input;
    // standard output goes to `stdout_to` when given; `environment` (shell
    // words NAME=VALUE) is set for the run.
    Run run(const std::string& args, const std::string& input = "", const std::string& stdout_to = "",
            const std::string& environment = "") const {
        write_text(path_ / ".in", input);
        const std::string command = "cd '" + path_.string() + "' && " + environment + " " + QIR_TOOL + " " + args +
                                    " <.in >" +
                                    (stdout_to.empty() ? ".out" : stdout_to) + " 2>.err";
        const int status = std::system(command.c_str());
        Run r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, stdout_to.empty() ? read_text(path_ / ".out") : "",
              read_text(path_ / ".err")};
        std::filesystem::remove(path_ / ".out");
        std::filesystem::remove(path_ / ".err");
        std::filesystem::remove(path_ / ".in");
        return r;
    }
    // The names of the files here (the scratch files of run() excluded).
    std::string listing() const {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator(path_)) names += e.path().filename().string() + " ";
        return names;
    }

private:
    std::filesystem::path path_;
};

}  // namespace qir::test
