#include "test_platform.h"

#include <algorithm>
#include <thread>

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           Output output, const std::string &output_file)
    : ChildProcess(program, args, Options::with_output(output, output_file))
{
}

void sleep_seconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// By the platform's means, in test_platform_<platform>.cpp.
std::string new_scratch_folder(std::string &why_not);
bool remove_folder(const std::string &folder);

namespace {

// Removes the scratch folder when the process ends. On Windows a program
// that was just ended may hold a file in it for a moment longer; under Wine
// on a busy machine of two cores, the batch loop's ping held its standard
// error file there for more than five seconds.
struct ScratchFolder {
    std::string why_not;
    std::string path = new_scratch_folder(why_not);
    ~ScratchFolder()
    {
        for (int attempt = 0; attempt < 300 && !path.empty() && !remove_folder(path); ++attempt)
            sleep_seconds(0.1);
    }
};

const ScratchFolder &the_scratch_folder()
{
    static const ScratchFolder folder;
    return folder;
}

// No test compares more than a few MiB of one program's output at once, so
// a program that floods its output stops being read here: its test fails
// instead of holding gigabytes.
constexpr std::size_t most_output_held = 64u << 20;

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
    last_read_ = output_.size() > most_output_held ? Read::end : read_some(deadline);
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
    while (output_agrees_with(expected)) {
        if (output_.size() >= expected.size())
            return true;
        if (read_more(deadline) != Read::data)
            return false;
    }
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
            return result == Read::end;
    }
    return false;
}
