#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace Bridge::Platform {

// A Windows engine is confined from outside: a job object that holds each
// process in it to `memory` bytes of committed memory and `cpuSeconds` of
// processor time, and ends them all when its last handle closes (so the
// engine ends with the program, however the program ends).
class EngineJob
{
public:
    EngineJob(std::uint64_t memory, std::uint64_t cpuSeconds);
    ~EngineJob();
    EngineJob(const EngineJob &) = delete;
    EngineJob &operator=(const EngineJob &) = delete;

    // The job exists with all its limits.
    bool ready() const { return job != nullptr; }
    HANDLE handle() const { return job; }

    // Start-up information for CreateProcessW, with base's fields, that puts
    // the new process into this job before it runs a single instruction; the
    // creation flags must include EXTENDED_STARTUPINFO_PRESENT. Null when the
    // job is not ready. Valid while this object lives.
    STARTUPINFOW *startup(const STARTUPINFOW &base);

private:
    HANDLE job = nullptr;
    std::vector<unsigned char> attributes;
    STARTUPINFOEXW extended{};
};

} // namespace Bridge::Platform
