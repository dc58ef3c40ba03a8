// Facts about the machine and process the server runs on, for buildInfo, hostInfo, serverStatus
// and features. They do not change while the process lives, so they are gathered once, through
// Python's `platform` and `os` modules and the host package's `get_total_memory_mb()`; a fact that
// cannot be had takes its default and no error ever reaches the caller.
#pragma once

#include <cstdint>
#include <string>

namespace nimbat::py {

struct HostFacts {
  std::string system;        // platform.system(), "" by default
  std::string release;       // platform.release()
  std::string machine;       // platform.machine()
  std::string node;          // platform.node()
  std::string platform;      // platform.platform()
  int64_t num_cores = 1;     // os.cpu_count()
  int64_t page_size = 4096;  // os.sysconf("SC_PAGE_SIZE")
  int64_t mem_size_mb = 0;   // nimbat.wire.context.get_total_memory_mb()
};

// The record, gathered on the first call. The caller holds the GIL; a thread that finds another
// one gathering waits for it with the GIL released.
const HostFacts& host_facts();

// os.getpid(), obtained on the first call; 0 when that fails.
int64_t server_process_id();

}  // namespace nimbat::py
