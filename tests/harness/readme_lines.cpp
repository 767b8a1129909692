#include "readme_lines.h"
#include "relay_pipe_name.h"

#include <algorithm>
#include <sstream>

namespace {

const std::string windows_pipe = RELAY_PIPE_NAME;
const std::string linux_pipe = relay_socat_client();
const char trace_file[] = "trace.txt";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

std::string without_leading_spaces(const std::string &text)
{
    return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

// cmd's echo sends everything up to the redirection, spaces too, and CR LF;
// the shell's sends its words and LF.
ClientLine client_line(const std::string &line, const std::string &trace)
{
    const bool shell = line.find(linux_pipe) != std::string::npos;
    if (line.find(trace_file) != std::string::npos)
        return {line, trace, true, !shell};
    if (!starts_with(line, "echo "))
        return {line, "", false, !shell};
    std::string words = line.substr(5, line.find(shell ? '|' : '>') - 5);
    if (shell)
        words.erase(words.find_last_not_of(' ') + 1);
    return {line, words + (shell ? "\n" : "\r\n"), true, !shell};
}

} // namespace

std::vector<ClientLine> readme_client_lines(const std::string &readme, const std::string &trace)
{
    std::vector<ClientLine> found;
    bool fenced = false;
    for (const std::string &line : lines_of(readme)) {
        if (starts_with(line, "```")) {
            fenced = !fenced;
            continue;
        }
        if (!fenced && !starts_with(line, "    "))
            continue;
        const std::string code = without_leading_spaces(line);
        const std::size_t pipe = code.find(windows_pipe);
        // A line that only names the pipe, as the one for the debugging tool does, sends nothing.
        if ((pipe != std::string::npos && pipe > 0) || code.find(linux_pipe) != std::string::npos)
            found.push_back(client_line(code, trace));
    }
    return found;
}

std::string readme_block_after(const std::string &readme, const std::string &mention)
{
    std::string block;
    bool mentioned = false;
    for (const std::string &line : lines_of(readme)) {
        mentioned = mentioned || line.find(mention) != std::string::npos;
        const bool indented = starts_with(line, "    ");
        if (mentioned && indented)
            block += line.substr(4) + "\r\n";
        else if (!block.empty())
            break;
    }
    return block;
}

std::string readme_code_span_with(const std::string &readme, const std::string &part)
{
    for (std::size_t open = readme.find('`'); open != std::string::npos;) {
        const std::size_t close = readme.find('`', open + 1);
        if (close == std::string::npos)
            break;
        const std::string span = readme.substr(open + 1, close - open - 1);
        // A fence's backticks open no span.
        if (!span.empty() && span.find(part) != std::string::npos)
            return span;
        open = readme.find('`', close + 1);
    }
    return {};
}
