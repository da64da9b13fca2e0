/*
 * Turns a command held in a variant into the text line sent to the server, and reports its name,
 * its paths, whether it modifies files, and a readable form for people. In the sent line, paths go
 * through quote_dirq_arg, while the readable form is built from name() and paths() with separate
 * quoting. The DirqCommand methods only read the stored value, so they can be called in whatever
 * order.
 */
#include <string>

#include "dirq/dirq.hpp"
#include "foundation/debug.hpp"
#include "foundation/utf8.hpp"

namespace dirq {

using detail::Overloaded;

// Works in one pass over the source text, so the backslashes it adds are not escaped again: a"b\c
// becomes "a\"b\\c". Backslashes must be doubled as well as quotes, because a path ending in one
// would otherwise escape the closing quote.
std::string quote_dirq_arg(const std::filesystem::path& path) {
    const std::string text = foundation::path_text(path);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\') out.append("\\\\");
        else if (c == '"') out.append("\\\"");
        else out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string DirqCommand::text() const {
    auto one = [](std::string_view name, const std::filesystem::path& p) {
        return std::string(name) + ' ' + quote_dirq_arg(p);
    };
    auto two = [](std::string_view name, const std::filesystem::path& a, const std::filesystem::path& b) {
        return std::string(name) + ' ' + quote_dirq_arg(a) + ' ' + quote_dirq_arg(b);
    };
    // Every alternative needs a branch here, since std::visit does not compile while one is
    // unhandled.
    return std::visit(Overloaded{
                          [&](const command::Cp& c) { return two("ov_cp", c.source, c.destination); },
                          [](const command::Df&) { return std::string("ov_df"); },
                          [&](const command::Du& c) { return one("ov_du", c.path); },
                          [](const command::Info&) { return std::string("ov_info"); },
                          [&](const command::Ls& c) { return one("ov_ls", c.path); },
                          [&](const command::Md5sum& c) { return one("ov_md5sum", c.path); },
                          [&](const command::Mkdir& c) { return one("ov_mkdir", c.path); },
                          [&](const command::Mv& c) { return two("ov_mv", c.source, c.destination); },
                          [&](const command::Rm& c) { return one("ov_rm", c.path); },
                          [](const command::Exit& c) { return std::string(c.no_reply ? "ov_exit -n" : "ov_exit"); },
                          [](const command::SessionInit& c) {
                              return "ov_session_init --protocol=2 --host=" + c.host;
                          },
                      },
                      value_);
}

std::string_view DirqCommand::name() const noexcept {
    // Indexed by the variant's position, so the order must follow the Value list in the header:
    // index 4 is Ls in both.
    static constexpr std::string_view names[] = {"Cp", "Df",    "Du", "Info", "Ls", "Md5sum",
                                                 "Mkdir", "Mv", "Rm", "Exit", "SessionInit"};
    return names[value_.index()];
}

std::vector<const std::filesystem::path*> DirqCommand::paths() const {
    // The pointers refer to paths inside this command, so they are valid only while it lives and
    // keeps its value. The generic last branch gives an empty list for commands without paths; a
    // new command that has paths would land there silently unless it gets its own branch.
    return std::visit(Overloaded{
                          [](const command::Cp& c) { return std::vector{&c.source, &c.destination}; },
                          [](const command::Mv& c) { return std::vector{&c.source, &c.destination}; },
                          [](const command::Du& c) { return std::vector{&c.path}; },
                          [](const command::Ls& c) { return std::vector{&c.path}; },
                          [](const command::Md5sum& c) { return std::vector{&c.path}; },
                          [](const command::Mkdir& c) { return std::vector{&c.path}; },
                          [](const command::Rm& c) { return std::vector{&c.path}; },
                          [](const auto&) { return std::vector<const std::filesystem::path*>{}; },
                      },
                      value_);
}

bool DirqCommand::changes_files() const noexcept {
    return std::holds_alternative<command::Cp>(value_) || std::holds_alternative<command::Mv>(value_) ||
           std::holds_alternative<command::Mkdir>(value_) || std::holds_alternative<command::Rm>(value_);
}

std::string DirqCommand::debug() const {
    std::string out(name());
    // Exit and SessionInit carry arguments that are not paths, so they are handled before the
    // general path listing.
    if (const auto* e = std::get_if<command::Exit>(&value_)) {
        out += e->no_reply ? "(true)" : "(false)";
        return out;
    }
    if (const auto* s = std::get_if<command::SessionInit>(&value_)) {
        out += '(';
        foundation::debug::quoted(out, s->host);
        out += ')';
        return out;
    }
    const auto ps = paths();
    // Df and Info end here as the bare name, without parentheses.
    if (ps.empty()) return out;
    out += '(';
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (i) out += ", ";
        foundation::debug::quoted(out, foundation::path_text(*ps[i]));
    }
    out += ')';
    return out;
}

}  // namespace dirq
