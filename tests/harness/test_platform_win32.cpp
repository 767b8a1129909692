#include "test_platform.h"
#include "relay_pipe_name.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>

// The program's output comes through a named pipe of our own so that reads
// can be overlapped and wait for a deadline; a read may stay pending between calls.
struct ChildProcess::Native {
    // Null when the program runs without a job of its own; kill() then reaches the program but
    // nothing that it started.
    HANDLE job = nullptr;
    // Stays open after the program exits, until the destructor, so that its exit code and
    // processor times can still be asked for. Null means that no program was started.
    HANDLE process = nullptr;
    DWORD id = 0;
    // Turns false only when wait() has seen the exit, not at the moment of the exit itself.
    bool running = false;
    HANDLE output = nullptr;
    // While read_pending is true the system may write to this and to buffer at any time, so
    // neither may be moved, reused or freed before the read has completed or been cancelled.
    OVERLAPPED read{};
    bool read_pending = false;
    char buffer[65536];
};

struct PipeClient::Native {
    // CreateFileW reports failure with this same value, so a failed connect() leaves the client in
    // the closed state.
    HANDLE pipe = INVALID_HANDLE_VALUE;
};

// Paths are UTF-8 in the harness and UTF-16 at every call: the "A" calls
// would lose each character that the ANSI code page cannot spell.
static std::wstring wide(const std::string &text)
{
    // The first call only measures. As the length is passed explicitly, the size counts no
    // terminating null and the string comes out exactly as long as its text.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &converted[0], size);
    return converted;
}

static std::string utf8(const wchar_t *text, std::size_t length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &converted[0], size, nullptr,
                        nullptr);
    return converted;
}

std::vector<std::string> utf8_arguments(int argc, wchar_t **argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(utf8(argv[i], wcslen(argv[i])));
    return args;
}

void show(const std::string &text)
{
    // WriteConsoleW goes past stdio's buffer, so text printed earlier has to leave that buffer
    // first or it would appear after this one.
    std::fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    const std::wstring shown = wide(text);
    DWORD written = 0;
    // A console shows every character through its wide call; a file or a
    // pipe gets UTF-8.
    if (!GetConsoleMode(out, &mode) ||
        !WriteConsoleW(out, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr))
        std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Windows starts no program from a path of MAX_PATH characters or more; its
// short form, where the volume keeps short names, is often short enough.
static std::wstring startable(const std::wstring &path)
{
    if (path.size() < MAX_PATH || path.compare(0, 4, L"\\\\?\\") == 0)
        return path;
    // Without the prefix, GetShortPathNameW would be held to the same limit that the path already
    // exceeds.
    const std::wstring extended = L"\\\\?\\" + path;
    std::wstring short_form(32768, L'\0');
    const DWORD size = GetShortPathNameW(extended.c_str(), &short_form[0],
                                         static_cast<DWORD>(short_form.size()));
    // On success the size leaves out the null and is below the buffer's; 0 is a failure, and a
    // larger number is the room it would need. Either way the long path is returned, and
    // why_not_a_program() then reports it as too long.
    if (size == 0 || size >= short_form.size())
        return path;
    short_form.resize(size);
    short_form.erase(0, 4);
    return short_form.size() < MAX_PATH ? short_form : path;
}

std::string own_program()
{
    std::wstring path(32768, L'\0');
    const DWORD size = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(size);
    return utf8(path.data(), path.size());
}

std::string sibling_program(const std::string &file_name)
{
    const std::string self = own_program();
    // Where there is no separator, find_last_of gives npos, and npos + 1 wraps to 0: the folder
    // part is then empty and the bare file name is returned.
    return self.substr(0, self.find_last_of("\\/") + 1) + file_name;
}

std::string full_path(const std::string &path)
{
    const std::wstring given = wide(path);
    std::wstring full(32768, L'\0');
    const DWORD size = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), &full[0],
                                        nullptr);
    // A failure hands back the path as given, so callers get no sign of it. The file itself need
    // not exist, since the call works on the text of the path.
    if (size == 0 || size >= full.size())
        return path;
    full.resize(size);
    return utf8(full.data(), full.size());
}

// A Windows program begins with "MZ", whose header at 0x3c points to
// "PE\0\0", then the machine it is for and what kind of image it is, and
// its sections, the last of which ends where the file should.
struct PeHeader {
    WORD machine = 0;
    WORD characteristics = 0;
    ULONGLONG end_of_sections = 0;
};

static bool read_at(HANDLE file, LONG at, void *into, DWORD size)
{
    DWORD count = 0;
    return SetFilePointer(file, at, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           ReadFile(file, into, size, &count, nullptr) && count == size;
}

// Where the sections that the header lists end in the file.
static ULONGLONG end_of_sections(HANDLE file, LONG pe_at)
{
    unsigned char counts[20] = {};
    if (!read_at(file, pe_at + 4, counts, sizeof counts))
        return 0;
    const unsigned sections = counts[2] | counts[3] << 8;
    const unsigned optional_size = counts[16] | counts[17] << 8;
    ULONGLONG end = 0;
    for (unsigned i = 0; i < sections; ++i) {
        // Each section header of 40 bytes names its size and place in the file at 16 and 20.
        unsigned char section[40] = {};
        if (!read_at(file, pe_at + 24 + static_cast<LONG>(optional_size + 40 * i), section,
                     sizeof section))
            return 0;
        auto dword = [&](int at) {
            return static_cast<ULONGLONG>(section[at] | section[at + 1] << 8 |
                                          section[at + 2] << 16 |
                                          static_cast<unsigned>(section[at + 3]) << 24);
        };
        end = std::max(end, dword(20) + dword(16));
    }
    return end;
}

static bool read_pe_header(HANDLE file, PeHeader &pe)
{
    unsigned char header[64] = {};
    unsigned char signature[8] = {};
    if (!read_at(file, 0, header, sizeof header) || header[0] != 'M' || header[1] != 'Z')
        return false;
    const LONG at = static_cast<LONG>(header[0x3c] | header[0x3d] << 8 | header[0x3e] << 16 |
                                      static_cast<unsigned>(header[0x3f]) << 24);
    if (!read_at(file, at, signature, sizeof signature) || signature[0] != 'P' ||
        signature[1] != 'E' || signature[2] != 0 || signature[3] != 0)
        return false;
    unsigned char characteristics[2] = {};
    // The file header's characteristics follow its machine by 16 bytes.
    if (!read_at(file, at + 22, characteristics, sizeof characteristics))
        return false;
    pe.machine = static_cast<WORD>(signature[4] | signature[5] << 8);
    pe.characteristics = static_cast<WORD>(characteristics[0] | characteristics[1] << 8);
    pe.end_of_sections = end_of_sections(file, at);
    return true;
}

// An empty file, or a program shorter than its sections: what a cut-short
// unpacking or download leaves.
static std::string why_cut_short(HANDLE file, const PeHeader *pe)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size))
        return {};
    const auto bytes = static_cast<ULONGLONG>(size.QuadPart);
    if (bytes == 0)
        return "it is empty, as an unpacking or a download that was cut short leaves a file: "
               "unpack the ZIP again";
    if (pe != nullptr && bytes < pe->end_of_sections)
        return "it is cut short, " + std::to_string(bytes) + " bytes of the " +
               std::to_string(pe->end_of_sections) + " that its header names, as an unpacking "
               "or a download that was cut short leaves it: unpack the ZIP again";
    return {};
}

static HANDLE open_to_read(const std::wstring &name)
{
    // Leaving out FILE_SHARE_WRITE makes the open fail while another handle has the file open for
    // writing; a rename or a delete is still allowed meanwhile.
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

std::string why_not_a_program(const std::string &path)
{
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH)
            return "there is nothing at that path";
        return "it cannot be read (error " + std::to_string(error) + ")";
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "it is a folder, not a program; name the itm-relay.exe in it";
    if (startable(name).size() >= MAX_PATH)
        return "its path is " + std::to_string(name.size()) + " characters long, too long for "
               "Windows to start a program from (" + std::to_string(MAX_PATH) + " or more), and "
               "Windows keeps no short name for it: move it to a shorter folder, such as "
               "C:\\itm-relay";
    HANDLE file = open_to_read(name);
    if (file == INVALID_HANDLE_VALUE)
        return "it cannot be read (error " + std::to_string(GetLastError()) + ")";
    PeHeader pe;
    const bool program = read_pe_header(file, pe);
    CloseHandle(file);
    return program ? std::string() : "it is not a Windows program";
}

std::string why_damaged(const std::string &path)
{
    HANDLE file = open_to_read(wide(path));
    if (file == INVALID_HANDLE_VALUE)
        return {};
    PeHeader pe;
    const bool program = read_pe_header(file, pe);
    const std::string cut = why_cut_short(file, program ? &pe : nullptr);
    CloseHandle(file);
    return cut;
}

// The system's words for `error`, on one line, with the program's file name
// where they name "%1", and the error's number.
static std::string system_words(DWORD error, const std::string &file_name)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why the pointer's own address is passed and LocalFree releases it.
    wchar_t *text = nullptr;
    const DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string words = size > 0 ? utf8(text, size) : std::string();
    LocalFree(text);
    // System messages end in a full stop and a line break. Turning the breaks into spaces and
    // trimming the end lets the number follow: "Access is denied.\r\n" with error 5 becomes
    // "Access is denied (error 5)".
    for (char &c : words)
        if (c == '\r' || c == '\n')
            c = ' ';
    for (std::size_t at = words.find("%1"); at != std::string::npos; at = words.find("%1", at))
        words.replace(at, 2, file_name);
    while (!words.empty() && (words.back() == ' ' || words.back() == '.'))
        words.pop_back();
    return (words.empty() ? "Windows has no words for it" : words) + " (error " +
           std::to_string(error) + ")";
}

// A 32-bit program learns whether Windows is 64-bit from IsWow64Process,
// which the first Windows XP lacks.
static bool windows_is_64_bit()
{
    if (sizeof(void *) == 8)
        return true;
    using IsWow64 = BOOL(WINAPI *)(HANDLE, PBOOL);
    const auto is_wow64 = reinterpret_cast<IsWow64>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
    BOOL wow64 = FALSE;
    return is_wow64 != nullptr && is_wow64(GetCurrentProcess(), &wow64) && wow64;
}

static bool not_found(DWORD error)
{
    return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_FILE_NOT_FOUND;
}

// Whether Windows did not find `program` because its path is too long;
// some (Wine 10's 32-bit side) call such a path an invalid name.
static bool too_long_to_start(DWORD error, const std::wstring &program)
{
    return (not_found(error) || error == ERROR_INVALID_NAME) && program.size() >= MAX_PATH;
}

// What to do about the usual reasons why Windows starts no program, for an
// itm-relay.exe that a user unpacked from a ZIP.
static std::string advice_for(DWORD error, const std::wstring &program)
{
    // Codes of Windows' code integrity: Smart App Control and application
    // control policies (WDAC) refuse programs with them.
    const DWORD code_integrity_first = 4550, code_integrity_last = 4599;
    const DWORD virus_infected = 225, virus_deleted = 226;
    if (error == ERROR_BAD_EXE_FORMAT || error == ERROR_EXE_MACHINE_TYPE_MISMATCH) {
        PeHeader pe;
        HANDLE file = open_to_read(program);
        const bool read = file != INVALID_HANDLE_VALUE && read_pe_header(file, pe);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        if (read && (pe.characteristics & IMAGE_FILE_DLL))
            return "It is a library (a DLL), not a program: test the itm-relay.exe from "
                   "itm-relay's ZIP.";
        if (read && pe.machine == IMAGE_FILE_MACHINE_AMD64 && !windows_is_64_bit())
            return "It is a program for 64-bit Windows, and this Windows is 32-bit: the ZIPs "
                   "whose names end in windows-x86 are for this Windows.";
        if (read &&
            (pe.machine == IMAGE_FILE_MACHINE_I386 || pe.machine == IMAGE_FILE_MACHINE_AMD64))
            return "Its header says that it is a program for this Windows, so the file is "
                   "damaged: unpack the ZIP again, or download it again.";
        return "It is not a program for this Windows: use the ZIPs made for its architecture "
               "(windows-x86 for a 32-bit Windows, windows-x64 for a 64-bit one).";
    }
    if (error >= code_integrity_first && error <= code_integrity_last)
        return "Smart App Control or an application control policy blocks it, as they block "
               "programs that are not signed and that Microsoft does not know: test a signed "
               "itm-relay.exe, or see \"Before the first start\" in itm-relay's README.txt.";
    if (error == ERROR_ACCESS_DISABLED_BY_POLICY)
        return "A policy of this machine (AppLocker or a software restriction policy) blocks it: "
               "ask whoever looks after this machine to allow it.";
    if (error == virus_infected || error == virus_deleted)
        return "An antivirus program blocks it: test an itm-relay.exe from a fresh download of "
               "the ZIP, and check it as its README.txt says under \"Checking the download\".";
    if (error == ERROR_ACCESS_DENIED)
        return "The file may lack the right to be run (its Properties, Security tab), or an "
               "antivirus program or a policy may block it: unpack the ZIP again, unblocked as "
               "itm-relay's README.txt says under \"Before the first start\".";
    if (not_found(error) && GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES)
        return "It was there a moment before: an antivirus program may have taken it away.";
    if (not_found(error))
        return "It is still there, so the folder's name is the likely cause: move it to a plain "
               "folder, such as C:\\itm-relay.";
    return "See \"Before the first start\" in itm-relay's README.txt for what may keep Windows "
           "from starting a program.";
}

RefusedStart why_it_does_not_start(const std::string &program)
{
    ChildProcess child(program, {}, ChildProcess::Output::discarded);
    if (child.started())
        return {};
    const std::string file_name = program.substr(program.find_last_of("\\/") + 1);
    const std::string words = system_words(child.start_error(), file_name);
    const std::wstring path = wide(program);
    // A path too long to start from is the cause, whatever Windows calls it.
    if (too_long_to_start(child.start_error(), path))
        return {"its path is " + std::to_string(path.size()) + " characters long, and Windows "
                "starts no program from a path of " + std::to_string(MAX_PATH) + " or more (" +
                    words + ")",
                "Move it to a shorter folder, such as C:\\itm-relay."};
    return {words, advice_for(child.start_error(), path)};
}

std::string program_version(const std::string &program)
{
    // As data, a program of any architecture gives its resources; a long
    // path is read through the short form that starts it.
    HMODULE image =
        LoadLibraryExW(startable(wide(program)).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (image == nullptr)
        return {};
    std::string version;
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)); // RT_VERSION
    HGLOBAL loaded = found != nullptr ? LoadResource(image, found) : nullptr;
    const auto *info = static_cast<const unsigned char *>(loaded ? LockResource(loaded) : nullptr);
    // VS_VERSIONINFO: three WORDs, its key "VS_VERSION_INFO" in UTF-16, padding
    // to 32 bits, then VS_FIXEDFILEINFO, whose signature is 0xfeef04bd and
    // whose third and fourth DWORDs are the file version.
    const DWORD fixed_at = 40;
    auto dword = [&](DWORD at) {
        return static_cast<DWORD>(info[at] | info[at + 1] << 8 | info[at + 2] << 16 |
                                  static_cast<DWORD>(info[at + 3]) << 24);
    };
    if (info != nullptr && SizeofResource(image, found) >= fixed_at + 16 &&
        dword(fixed_at) == 0xfeef04bd) {
        const DWORD high = dword(fixed_at + 8), low = dword(fixed_at + 12);
        version = std::to_string(high >> 16) + "." + std::to_string(high & 0xffff) + "." +
                  std::to_string(low >> 16);
        if ((low & 0xffff) != 0)
            version += "." + std::to_string(low & 0xffff);
    }
    FreeLibrary(image);
    return version;
}

// Gives the bytes that a program's text-mode output has on Windows: "a\n" becomes "a\r\n". A "\r"
// already in the text is kept, so "\r\n" becomes "\r\r\n".
std::string as_console_text(const std::string &text)
{
    std::string translated;
    for (char c : text) {
        if (c == '\n')
            translated += '\r';
        translated += c;
    }
    return translated;
}

bool write_file(const std::string &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD count = 0;
    const bool written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count,
                                   nullptr) && count == bytes.size();
    // CloseHandle stands first so that the file is closed even when the write failed.
    return CloseHandle(file) && written;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string &path, std::size_t most)
{
    // Sharing all three rights lets this read a file that a child still has open for its output.
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    std::string bytes;
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    char buffer[65536];
    DWORD count = 0;
    while (bytes.size() < most && ReadFile(file, buffer, sizeof buffer, &count, nullptr) &&
           count > 0)
        bytes.append(buffer, count);
    CloseHandle(file);
    // The loop stops only after a whole chunk, so it may overshoot: for a most of 100000 it can
    // hold 131072 bytes, which are cut here.
    return bytes.substr(0, most);
}

bool remove_file(const std::string &path)
{
    return DeleteFileW(wide(path).c_str()) != 0;
}

// A FILETIME counts 100 ns.
static double seconds_of(const FILETIME &time)
{
    return static_cast<double>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime) / 1e7;
}

double seconds_since_changed(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data))
        return -1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return seconds_of(now) - seconds_of(data.ftLastWriteTime);
}

bool set_changed_seconds_ago(const std::string &path, double seconds)
{
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG then = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                           static_cast<ULONGLONG>(seconds * 1e7);
    const FILETIME changed = {static_cast<DWORD>(then), static_cast<DWORD>(then >> 32)};
    const bool set = SetFileTime(file, nullptr, nullptr, &changed) != 0;
    CloseHandle(file);
    return set;
}

std::string temporary_folder_setting()
{
    return GetEnvironmentVariableW(L"TMP", nullptr, 0) > 0 ? "TMP (which Windows reads before TEMP)"
                                                           : "TEMP";
}

std::string temporary_folder(std::string &why_not)
{
    // GetTempPathW can return up to MAX_PATH + 1 characters, and the null needs one more. The path
    // ends in a backslash, so new_scratch_folder() can append a name directly.
    wchar_t temporary[MAX_PATH + 2];
    const DWORD size = GetTempPathW(MAX_PATH + 2, temporary);
    if (size == 0 || size > MAX_PATH + 1) {
        why_not = "Windows names no temporary folder (error " + std::to_string(GetLastError()) + ")";
        return {};
    }
    return utf8(temporary, size);
}

std::string new_scratch_folder(const std::string &temporary, const std::string &prefix,
                               std::string &why_not)
{
    const std::string stem = temporary + prefix + std::to_string(GetCurrentProcessId());
    DWORD error = 0;
    // Process ids are reused, so a folder left by an earlier run may have the same stem; the
    // number after it moves on from "-0" to "-1" and so forth. Any error other than an existing
    // name would only repeat itself, so it ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string folder = stem + "-" + std::to_string(attempt);
        if (make_folder(folder))
            return folder;
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            break;
    }
    why_not = "no folder could be made in the temporary folder " + temporary + ": " +
              system_words(error, "");
    return {};
}

// The creation time, which no later process of the id has.
std::string process_identity(long id)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr)
        return {};
    FILETIME created, ended, kernel, user;
    DWORD code = 0;
    const bool running = GetProcessTimes(process, &created, &ended, &kernel, &user) &&
                         GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    if (!running)
        return {};
    return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                          created.dwLowDateTime);
}

void end_process(long id)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr)
        return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
}

// There is room for one file, so let_go_of_held_file() belongs between two calls of
// hold_new_file().
static HANDLE held_file = INVALID_HANDLE_VALUE;

// A file opened without FILE_SHARE_DELETE cannot be opened for deleting
// until its process ends, however that ends.
bool hold_new_file(const std::string &path)
{
    held_file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, 0, nullptr);
    return held_file != INVALID_HANDLE_VALUE;
}

void let_go_of_held_file()
{
    if (held_file != INVALID_HANDLE_VALUE)
        CloseHandle(held_file);
    held_file = INVALID_HANDLE_VALUE;
}

bool held_by_none(const std::string &path)
{
    // Asking for DELETE access deletes nothing. It fails while any handle to the file was opened
    // without FILE_SHARE_DELETE, as hold_new_file() does; a missing file gives false too.
    HANDLE file = CreateFileW(wide(path).c_str(), DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

bool pipe_exists()
{
    // WaitNamedPipeA looks for the pipe without opening it.
    return WaitNamedPipeW(wide(RELAY_PIPE_NAME).c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Under Wine the tests run in the build folder's own prefix, whose pipes no
// relay outside it can see. On Windows the name belongs to the machine, so
// where a program serves it already, the tests would meet it.
bool keep_pipe_name_private(std::string &why_not)
{
    if (!pipe_exists())
        return true;
    why_not = "another program serves " RELAY_PIPE_NAME "; stop it first";
    return false;
}

bool only_self_test_running()
{
    // Named for the whole machine, as the pipe's name is, and held until the
    // end; another user's run denies this one the mutex, which says it too.
    static HANDLE running = CreateMutexW(nullptr, FALSE, L"Global\\itm-relay-self-test");
    static const bool first = running != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    return first;
}

// Each program runs in a job of its own, so that ending the program also
// ends whatever it started, and the job ends them all when its last handle
// closes, also when the test is killed. A test program that it runs may
// start its own programs outside it, into jobs of their own, on Windows 7.
static HANDLE job_that_kills_on_close()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // JOB_OBJECT_LIMIT_BREAKAWAY_OK frees no child by itself; it permits
    // CREATE_BREAKAWAY_FROM_JOB, which start_in_a_job() uses in its second try.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (job != nullptr &&
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // A job without the limits would not end its programs on closing, so it is given up and
        // the caller sees null.
        CloseHandle(job);
        job = nullptr;
    }
    return job;
}

void tie_programs_to_this_run()
{
    // Held until the process ends, when Windows closes it and the job ends
    // what is left in it; a program's own job nests in it where jobs nest,
    // and breaks away from it where they do not.
    static HANDLE run = job_that_kills_on_close();
    if (run != nullptr)
        AssignProcessToJobObject(run, GetCurrentProcess());
}

static HANDLE inheritable_file(const std::string &path, DWORD access, DWORD disposition)
{
    // The TRUE marks the handle as inheritable; the child receives it because CreateProcessW is
    // also told to inherit handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, 0, nullptr);
}

// Wine's CreateProcess fails now and then with ERROR_INTERNAL_ERROR on a busy
// machine, before the program runs any of its own code; that is retried.
static bool create_process(std::wstring command_line, const std::wstring &folder, DWORD flags,
                           STARTUPINFOW &startup, PROCESS_INFORMATION &info, std::string &failure,
                           unsigned long &error)
{
    // A program that crashes would otherwise wait for a click in Windows'
    // error report; started programs take this mode with them.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | flags, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &startup, &info))
            return true;
        error = GetLastError();
        failure = "CreateProcessW failed with error " + std::to_string(error);
        if (error != ERROR_INTERNAL_ERROR || attempt == attempts)
            return false;
        std::printf("CreateProcessW failed with ERROR_INTERNAL_ERROR (1359), a fault of the "
                    "platform, not of the program; trying again (%d of %d)\n",
                    attempt + 1, attempts);
        std::fflush(stdout);
        Sleep(100 * attempt);
    }
}

// Starts the program suspended, so that it runs no instruction outside its
// job. Windows before 8 has no nested jobs: where the test already runs in a
// job, the program is started again outside it, if that job allows, and
// else runs without a job of its own, so that only kill() ends it.
static bool start_in_a_job(const std::wstring &command_line, const std::wstring &folder,
                           STARTUPINFOW &startup, PROCESS_INFORMATION &info, HANDLE &job,
                           std::string &failure, unsigned long &error)
{
    // First an ordinary start, then one outside the test's own job. Failure of the ordinary start
    // is final, while failure of the second only means that breaking away is not allowed.
    for (DWORD flags : {DWORD{0}, DWORD{CREATE_BREAKAWAY_FROM_JOB}}) {
        if (!create_process(command_line, folder, flags, startup, info, failure, error)) {
            if (flags == 0)
                return false;
            break; // the test's job lets nothing break away
        }
        job = job_that_kills_on_close();
        if (job != nullptr && AssignProcessToJobObject(job, info.hProcess))
            return true;
        if (job != nullptr)
            CloseHandle(job);
        job = nullptr;
        // The process is still suspended and has run nothing, so it can be thrown away and started
        // afresh with other flags.
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, 10000);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
    // Reached with `job` null, which the rest of the class takes to mean that there is no job.
    return create_process(command_line, folder, 0, startup, info, failure, error);
}

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const Options &options)
    : native_(new Native)
{
    if (options.uid >= 0 || options.run_instead) {
        start_failure_ = "another user and a function to run are POSIX only";
        return;
    }
    std::wstring command_line = L"\"" + startable(wide(program)) + L"\"";
    for (const std::string &arg : args)
        command_line += L" " + wide(arg);

    HANDLE child_output = nullptr;
    if (options.output == Output::piped) {
        static unsigned pipes_made = 0;
        const std::string name = "\\\\.\\pipe\\itm-relay-test-output-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(++pipes_made);
        native_->output = CreateNamedPipeW(
            wide(name).c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, options.output_buffer,
            options.output_buffer, 0, nullptr);
        child_output = inheritable_file(name, GENERIC_WRITE, OPEN_EXISTING);
        native_->read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    } else if (options.output == Output::to_file) {
        child_output = inheritable_file(options.output_file, GENERIC_WRITE, CREATE_ALWAYS);
    } else {
        child_output = inheritable_file("NUL", GENERIC_WRITE, OPEN_EXISTING);
    }
    HANDLE child_input = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE child_error = options.error_file.empty()
                             ? GetStdHandle(STD_ERROR_HANDLE)
                             : inheritable_file(options.error_file, GENERIC_WRITE, CREATE_ALWAYS);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    startup.hStdError = child_error;
    PROCESS_INFORMATION info{};
    if (start_in_a_job(command_line, wide(options.working_directory), startup, info,
                       native_->job, start_failure_, start_error_)) {
        if (ResumeThread(info.hThread) != static_cast<DWORD>(-1)) {
            native_->process = info.hProcess;
            native_->id = info.dwProcessId;
            native_->running = true;
            note_started(static_cast<long>(info.dwProcessId));
        } else {
            start_failure_ = "ResumeThread failed with error " + std::to_string(GetLastError());
            TerminateProcess(info.hProcess, 1);
            CloseHandle(info.hProcess);
        }
        CloseHandle(info.hThread);
    }
    // Only the child may hold these ends, or the pipe never reports its end.
    CloseHandle(child_output);
    CloseHandle(child_input);
    if (!options.error_file.empty())
        CloseHandle(child_error);
}

ChildProcess::~ChildProcess()
{
    // The order matters: the programs end first, then a pending read is cancelled, and the handles
    // that kill() needs are closed last.
    kill();
    close_output();
    if (native_->process != nullptr)
        CloseHandle(native_->process);
    if (native_->job != nullptr)
        CloseHandle(native_->job);
}

bool ChildProcess::started() const
{
    // Goes by the process handle, not by start_failure_, which can still hold the words of an
    // attempt that a later one made good.
    return native_->process != nullptr;
}

ChildProcess::Read ChildProcess::read_some(Deadline deadline)
{
    if (native_->output == nullptr)
        return Read::end;
    // After a timeout the earlier read is still under way, so this call waits for that one; a
    // second read would share its buffer and OVERLAPPED.
    if (!native_->read_pending) {
        ResetEvent(native_->read.hEvent);
        if (!ReadFile(native_->output, native_->buffer, sizeof native_->buffer, nullptr,
                      &native_->read) &&
            GetLastError() != ERROR_IO_PENDING)
            return Read::end;
        native_->read_pending = true;
    }
    // A deadline already past gives a negative number; it is raised to 0, which turns the wait
    // into a simple check.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (WaitForSingleObject(native_->read.hEvent,
                            static_cast<DWORD>(std::max<long long>(0, left))) != WAIT_OBJECT_0)
        return Read::timeout;
    native_->read_pending = false;
    DWORD count = 0;
    if (!GetOverlappedResult(native_->output, &native_->read, &count, FALSE))
        return Read::end; // the program closed its end
    // Adds to what earlier calls gathered, at most 65536 bytes a call.
    output_.append(native_->buffer, count);
    return Read::data;
}

bool ChildProcess::output_waiting() const
{
    DWORD available = 0;
    // A pending read takes arriving bytes out of the pipe before they could be counted, so the
    // answer is false while there is one.
    return native_->output != nullptr && !native_->read_pending &&
           PeekNamedPipe(native_->output, nullptr, 0, nullptr, &available, nullptr) &&
           available > 0;
}

void ChildProcess::close_output()
{
    if (native_->output == nullptr)
        return;
    if (native_->read_pending) {
        DWORD count = 0;
        // CancelIo reaches only requests made by the calling thread, so this has to run on the
        // thread that called read_some().
        CancelIo(native_->output);
        // Cancelling only asks for an end. The TRUE waits until the system has let go of the
        // buffer and the OVERLAPPED, which may be freed soon after.
        GetOverlappedResult(native_->output, &native_->read, &count, TRUE);
        native_->read_pending = false;
    }
    CloseHandle(native_->output);
    CloseHandle(native_->read.hEvent);
    // Makes a second call harmless and lets read_some() report the end from now on.
    native_->output = nullptr;
}

std::string crash_words(int exit_status)
{
    const DWORD code = static_cast<DWORD>(exit_status);
    const DWORD stack_buffer_overrun = 0xC0000409, heap_corruption = 0xC0000374;
    const std::pair<DWORD, const char *> named[] = {
        {EXCEPTION_ACCESS_VIOLATION, "access violation"},
        {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
        {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
        {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
        {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"},
        {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
        {EXCEPTION_BREAKPOINT, "breakpoint"},
        {stack_buffer_overrun, "stack buffer overrun"},
        {heap_corruption, "heap corruption"},
    };
    std::string name;
    for (const auto &[known, words] : named)
        if (code == known)
            name = words;
    // Other error statuses end a program that failed, but for the
    // console's Ctrl+C.
    const DWORD error_severity = 0xC0000000;
    if (name.empty() && (exit_status == -1 || (code & error_severity) != error_severity ||
                         code == CONTROL_C_EXIT))
        return {};
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
    return "crashed: " + (name.empty() ? "exception" : name) + ", " + number;
}

int ChildProcess::wait(Deadline deadline)
{
    // Once the exit has been seen, later calls return the stored status at once.
    if (!native_->running)
        return exit_status_;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (WaitForSingleObject(native_->process, static_cast<DWORD>(std::max<long long>(0, left))) !=
        WAIT_OBJECT_0)
        return -1;
    // The code is read only after the wait has succeeded, so it is a real exit code. Codes above
    // 0x7fffffff turn negative: 0xC0000005 gives -1073741819.
    DWORD status = 0;
    GetExitCodeProcess(native_->process, &status);
    exit_status_ = static_cast<int>(status);
    native_->running = false;
    return exit_status_;
}

void ChildProcess::kill()
{
    // Comes before the test of `running` because what the program started may outlive it in the
    // job.
    if (native_->job != nullptr)
        TerminateJobObject(native_->job, 1);
    if (!native_->running)
        return;
    TerminateProcess(native_->process, 1);
    // Termination is not immediate; waiting also stores the exit status and clears `running`.
    wait(seconds_from_now(10));
}

// Unlike kill(), leaves the job alone, so that whatever the program started goes on until kill()
// or the destructor.
void ChildProcess::kill_alone()
{
    if (!native_->running)
        return;
    TerminateProcess(native_->process, 1);
    wait(seconds_from_now(10));
}

double ChildProcess::cpu_seconds() const
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(native_->process, &created, &exited, &kernel, &user))
        return -1;
    auto seconds = [](const FILETIME &time) {
        // A FILETIME counts steps of 100 ns, so 15000000 of them are 1.5 seconds.
        return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

long ChildProcess::programs_started() const
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts{};
    if (native_->job == nullptr ||
        !QueryInformationJobObject(native_->job, JobObjectBasicAccountingInformation, &counts,
                                   sizeof counts, nullptr))
        return -1;
    // Counts the program itself and those in its job that have ended, so a program that started
    // nothing gives 1.
    return static_cast<long>(counts.TotalProcesses);
}

long ChildProcess::process_id() const
{
    // Gives no id once wait() has seen the exit.
    return native_->running ? static_cast<long>(native_->id) : -1;
}

PipeClient::PipeClient() : native_(new Native) {}

PipeClient::~PipeClient()
{
    close();
}

bool PipeClient::connect()
{
    close();
    // Does not wait for a free instance: where none can be had at once, the result is false and
    // the caller has to try again.
    native_->pipe = CreateFileW(wide(RELAY_PIPE_NAME).c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    return native_->pipe != INVALID_HANDLE_VALUE;
}

bool PipeClient::write(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD count = 0;
        // Long texts go in pieces of at most 65536 bytes: 150000 bytes are sent as 65536, 65536
        // and 18928.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        // A write that succeeds with a count of 0 would leave `done` where it was and the loop
        // without an end, so it counts as a failure.
        if (!WriteFile(native_->pipe, bytes.data() + done, chunk, &count, nullptr) || count == 0)
            return false;
        done += count;
    }
    return true;
}

// Closing is how the reader learns that this client has finished. It may be called repeatedly, and
// both connect() and the destructor rely on that.
void PipeClient::close()
{
    if (native_->pipe != INVALID_HANDLE_VALUE)
        CloseHandle(native_->pipe);
    native_->pipe = INVALID_HANDLE_VALUE;
}
