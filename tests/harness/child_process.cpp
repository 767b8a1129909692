#include "child_process.h"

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

// By the platform's means, in child_process_<platform>.cpp.
std::string new_scratch_folder();
bool remove_folder(const std::string &folder);

namespace {

// Removes the scratch folder when the process ends. On Windows a program
// that was just ended may hold a file in it for a moment longer.
struct ScratchFolder {
    std::string path = new_scratch_folder();
    ~ScratchFolder()
    {
        for (int attempt = 0; attempt < 50 && !path.empty() && !remove_folder(path); ++attempt)
            sleep_seconds(0.1);
    }
};

} // namespace

const std::string &scratch_folder()
{
    static const ScratchFolder folder;
    return folder.path;
}

ChildProcess::Read ChildProcess::read_more(Deadline deadline)
{
    const Read result = read_some(deadline);
    output_ended_ = output_ended_ || result == Read::end;
    return result;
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

bool ChildProcess::read_to_end(Deadline deadline)
{
    for (;;) {
        const Read result = read_more(deadline);
        if (result != Read::data)
            return result == Read::end;
    }
}
