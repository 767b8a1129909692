#include "child_process.h"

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

bool ChildProcess::read_until(const std::string &text, Deadline deadline)
{
    while (output_.find(text) == std::string::npos)
        if (read_some(deadline) != Read::data)
            return false;
    return true;
}

bool ChildProcess::read_at_least(std::size_t size, Deadline deadline)
{
    while (output_.size() < size)
        if (read_some(deadline) != Read::data)
            return false;
    return true;
}

bool ChildProcess::read_to_end(Deadline deadline)
{
    for (;;) {
        const Read result = read_some(deadline);
        if (result != Read::data)
            return result == Read::end;
    }
}
