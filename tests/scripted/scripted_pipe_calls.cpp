// A scripted stand-in for the six pipe calls, linked into the relay in place of
// the real ones. The script comes from ITM_RELAY_SCRIPT, for example
//   create=87,ok;connect=535;read=+hello,997,109
// Each call takes the next result of its kind: "ok" (for a read, one that
// delivers nothing), "+bytes" (a read that delivers the bytes) or an error code. Every call is logged on standard
// output, in line with what the relay prints there.
#include "win32_pipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Script {
    std::map<std::string, std::vector<std::string>> results;
    std::map<std::string, std::size_t> taken;

    Script()
    {
        const char *text = std::getenv("ITM_RELAY_SCRIPT");
        std::stringstream calls(text ? text : "");
        std::string call;
        while (std::getline(calls, call, ';')) {
            const std::size_t equals = call.find('=');
            std::stringstream list(call.substr(equals + 1));
            std::string result;
            while (std::getline(list, result, ','))
                results[call.substr(0, equals)].push_back(result);
        }
    }

    // An exhausted script fails the call, which also ends the relay's loop.
    std::string next(const std::string &kind)
    {
        const std::vector<std::string> &list = results[kind];
        const std::size_t index = taken[kind]++;
        return index < list.size() ? list[index] : "31";
    }
};

Script script;
DWORD last_error = 0;
char pipe_object;
HANDLE const the_pipe = &pipe_object;

void log(const std::string &line)
{
    std::fputs(("[" + line + "]\n").c_str(), stdout);
}

std::string handle_name(HANDLE handle)
{
    return handle == the_pipe ? "pipe" : "other handle";
}

std::string hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

BOOL outcome(const std::string &result)
{
    if (result == "ok" || result[0] == '+')
        return 1;
    last_error = static_cast<DWORD>(std::strtoul(result.c_str(), nullptr, 10));
    return 0;
}

} // namespace

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES security)
{
    log("CreateNamedPipeA " + std::string(name) + " open=" + hex(open_mode) +
        " pipe=" + hex(pipe_mode) + " instances=" + std::to_string(max_instances) +
        " out=" + std::to_string(out_buffer_size) + " in=" + std::to_string(in_buffer_size) +
        " timeout=" + std::to_string(default_timeout) + (security ? " security" : ""));
    return outcome(script.next("create")) ? the_pipe : INVALID_HANDLE_VALUE;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped)
{
    log("ConnectNamedPipe " + handle_name(pipe) + (overlapped ? " overlapped" : ""));
    return outcome(script.next("connect"));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped)
{
    log("ReadFile " + handle_name(file) + " " + std::to_string(bytes_to_read) +
        (overlapped ? " overlapped" : ""));
    const std::string result = script.next("read");
    *bytes_read = 0;
    if (!outcome(result))
        return 0;
    const std::string bytes = result[0] == '+' ? result.substr(1, bytes_to_read) : std::string();
    std::memcpy(buffer, bytes.data(), bytes.size());
    *bytes_read = static_cast<DWORD>(bytes.size());
    return 1;
}

DWORD GetLastError()
{
    log("GetLastError " + std::to_string(last_error));
    return last_error;
}

BOOL DisconnectNamedPipe(HANDLE pipe)
{
    log("DisconnectNamedPipe " + handle_name(pipe));
    return 1;
}

BOOL CloseHandle(HANDLE object)
{
    log("CloseHandle " + handle_name(object));
    return 1;
}
