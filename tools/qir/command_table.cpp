// The command table: subcommands, groups, and the commands made of one
// library call with numbers.
#include "cli.h"

namespace qir::tool {

CLI::App* Registry::command(CLI::App* parent, const std::string& name, const std::string& help, Run run) {
    CLI::App* c = parent->add_subcommand(name, help);
    c->fallthrough();
    runs_.emplace_back(c, std::move(run));
    return c;
}

CLI::App* Registry::group(const std::string& name, const std::string& help) {
    CLI::App* g = top_.add_subcommand(name, help);
    g->fallthrough();
    g->require_subcommand(0, 1);
    return g;
}

namespace {

std::string fill(const char* pattern, const long long* values) {
    std::string s = pattern;
    for (std::size_t at; (at = s.find('{')) != std::string::npos && at + 2 < s.size() && s[at + 2] == '}';)
        s.replace(at, 3, std::to_string(values[s[at + 1] - '0']));
    return s;
}

}  // namespace

void add_simple(Registry& r, CLI::App* parent, const SimpleCommand& command) {
    auto values = std::make_shared<std::array<long long, 3>>();
    CLI::App* cmd = r.command(parent, command.name, command.help, [values, command](Context& c) {
        const std::int32_t h = c.reader.handle();
        const long long* v = values->data();
        std::vector<Reader::Arg> args{Reader::num(h)};
        for (std::size_t i = 0; i < command.args.size(); ++i) args.push_back(Reader::num(v[i]));
        c.reader.call(fill(command.step, v), command.function, args,
                      [&] { return command.call(c.reader.api(), h, v); });
        c.out.done(fill(command.done, v));
    });
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const NumberArg& a = command.args[i];
        (*values)[i] = a.fallback.value_or(0);
        CLI::Option* o = add_number(cmd, a.name, (*values)[i], a.min, a.max, a.help);
        if (!a.fallback) o->required();
    }
}

const Run* Registry::chosen() const {
    for (const auto& [app, run] : runs_)
        if (app->parsed()) return &run;
    return nullptr;
}

}  // namespace qir::tool
