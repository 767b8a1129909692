#include "test_platform.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           Output output, const std::string &output_file)
    : ChildProcess(program, args, Options::with_output(output, output_file))
{
}

// The harness's paths are UTF-8, however the platform spells them.
static fs::path native(const std::string &path)
{
    return fs::u8path(path);
}

bool make_folder(const std::string &path)
{
    // The user's alone, where the platform has modes.
    std::error_code error;
    if (!fs::create_directory(native(path), error))
        return false;
    fs::permissions(native(path), fs::perms::owner_all, error);
    return !error;
}

bool copy_file(const std::string &from, const std::string &to)
{
    // Copies are programs, which the peer tests run as other users.
    const fs::perms runnable = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
    std::error_code error;
    // mingw-w64's libstdc++ cannot tell two files apart, so it overwrites none.
    fs::remove(native(to), error);
    if (!fs::copy_file(native(from), native(to), error))
        return false;
    fs::permissions(native(to), runnable, error);
    return !error;
}

bool path_exists(const std::string &path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(native(path), error));
}

std::vector<std::string> folder_entries(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(native(folder), error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().u8string());
    return names;
}

bool remove_folder(const std::string &folder)
{
    std::error_code error;
    fs::remove_all(native(folder), error);
    return !error && !path_exists(folder);
}

void sleep_seconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// By the platform's means, in test_platform_<platform>.cpp. The system's
// temporary folder, ending in a separator; a new folder in it whose name
// begins with `prefix`; a new file that this process holds until it ends,
// however it ends, and whether a process holds such a file now.
std::string temporary_folder(std::string &why_not);
std::string new_scratch_folder(const std::string &temporary, const std::string &prefix,
                               std::string &why_not);
bool hold_new_file(const std::string &path);
void let_go_of_held_file();
bool held_by_none(const std::string &path);
void end_process(long id);

// Each program that a test program starts is noted in its scratch folder,
// so that the next test program ends it where this one was killed before
// it could, and a job or a parent's death did not.
void note_started(long id)
{
    const std::string identity = process_identity(id);
    if (scratch_folder().empty() || identity.empty())
        return;
    std::ofstream(native(scratch_folder() + "/" + started_programs), std::ios::app)
        << id << " " << identity << "\n";
}

static void end_what_it_started(const std::string &folder)
{
    std::ifstream started(native(folder + "/" + started_programs));
    long id = 0;
    std::string identity;
    while (started >> id >> identity)
        if (process_identity(id) == identity)
            end_process(id);
}

namespace {

const std::string scratch_prefix = "itm-relay-tests-";
// Each scratch folder holds this file while its test program runs.
const std::string in_use = "in-use";
// A scratch folder is made a moment before its in-use file: one that has had
// none for this long was left by a program killed in between.
constexpr double newborn_seconds = 60;

bool abandoned(const std::string &folder)
{
    const std::string file = folder + "/" + in_use;
    return path_exists(file) ? held_by_none(file) : seconds_since_changed(folder) > newborn_seconds;
}

// Empties `folder` but for its in-use file, which goes last, with the
// folder: a folder that cannot be emptied now stays held, or is tried again.
bool empty_but_in_use(const std::string &folder)
{
    bool emptied = true;
    for (const std::string &entry : folder_entries(folder))
        if (entry != in_use) {
            const std::string path = folder + "/" + entry;
            emptied = (remove_file(path) || remove_folder(path)) && emptied;
        }
    return emptied;
}

// A test program killed from outside leaves its scratch folder, which the
// next one removes, whatever is left in it: no process holds it any more.
// The programs that it started die with it, or else the next one ends
// them; under Wine a second may pass before the files that they held are
// let go.
void remove_abandoned_scratch_folders(const std::string &temporary)
{
    for (const std::string &name : folder_entries(temporary)) {
        const std::string folder = temporary + name;
        if (name.compare(0, scratch_prefix.size(), scratch_prefix) != 0 || !abandoned(folder))
            continue;
        end_what_it_started(folder);
        // What they held may stay in use for some seconds after their end.
        for (int attempt = 0; attempt < 100 && !(empty_but_in_use(folder) && remove_folder(folder));
             ++attempt)
            sleep_seconds(0.1);
    }
}

std::string new_held_scratch_folder(std::string &why_not)
{
    const std::string temporary = temporary_folder(why_not);
    if (temporary.empty())
        return {};
    remove_abandoned_scratch_folders(temporary);
    const std::string folder = new_scratch_folder(temporary, scratch_prefix, why_not);
    if (folder.empty() || hold_new_file(folder + "/" + in_use))
        return folder;
    why_not = "no file could be made in the folder " + folder + " in the temporary folder";
    remove_folder(folder);
    return {};
}

// Removes the scratch folder when the process ends. On Windows a program
// that was just ended may hold a file in it for a moment longer; under Wine
// on a busy machine of two cores, the batch loop's ping held its standard
// error file there for more than five seconds. A folder that cannot be
// emptied even then keeps its in-use file, which the next program finds let go.
struct ScratchFolder {
    std::string why_not;
    std::string path = new_held_scratch_folder(why_not);
    ~ScratchFolder()
    {
        for (int attempt = 0; attempt < 300 && !path.empty() && !empty_but_in_use(path); ++attempt)
            sleep_seconds(0.1);
        let_go_of_held_file();
        if (!path.empty())
            remove_folder(path);
    }
};

const ScratchFolder &the_scratch_folder()
{
    static const ScratchFolder folder;
    return folder;
}

} // namespace

const std::string &scratch_folder()
{
    return the_scratch_folder().path;
}

std::string scratch_folder_problem()
{
    return the_scratch_folder().why_not;
}

ChildProcess::Read ChildProcess::read_more(Deadline deadline)
{
    // A stream that never pauses still ends the wait that reads it at its
    // deadline, as a read that finds data waiting never times out.
    const bool flowed_past = last_read_ == Read::data && deadline == last_deadline_ &&
                             Clock::now() >= deadline;
    last_deadline_ = deadline;
    last_read_ = output_.size() > most_output_held ? Read::end
                 : flowed_past                     ? Read::timeout
                                                   : read_some(deadline);
    output_ended_ = output_ended_ || last_read_ == Read::end;
    return last_read_;
}

bool ChildProcess::read_until(const std::string &text, Deadline deadline)
{
    while (output_.find(text) == std::string::npos)
        if (read_more(deadline) != Read::data)
            return false;
    return true;
}

bool ChildProcess::output_agrees_with(const std::string &expected) const
{
    const std::size_t common = std::min(output_.size(), expected.size());
    return output_.compare(0, common, expected, 0, common) == 0;
}

bool ChildProcess::read_expected(const std::string &expected, Deadline deadline)
{
    expected_.clear();
    while (output_agrees_with(expected)) {
        if (output_.size() >= expected.size())
            return true;
        if (read_more(deadline) != Read::data)
            break;
    }
    expected_ = expected.substr(0, output_.size() + 256);
    return false;
}

bool ChildProcess::read_at_least(std::size_t size, Deadline deadline)
{
    while (output_.size() < size)
        if (read_more(deadline) != Read::data)
            return false;
    return true;
}

bool ChildProcess::read_to_end(Deadline deadline, std::size_t most)
{
    while (output_.size() <= most) {
        const Read result = read_more(deadline);
        if (result != Read::data)
            return result == Read::end && output_.size() <= most_output_held;
    }
    return false;
}
