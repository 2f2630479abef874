#pragma once

// How much CPU this program may use and how its background threads yield it. On Linux:
// the CPUs of the process's affinity mask (taskset, cpusets and container limits narrow
// it below the machine's count), and the per-thread nice value, which a thread's child
// processes inherit when it starts them.

namespace zentrix::os {

// The logical processors this process may run on; at least 1.
[[nodiscard]] unsigned usable_cpu_count();

// Makes the calling thread, and the programs it starts from now on, yield the CPU to the
// rest of the program (nice 10, as backup software runs). A thread already lower keeps
// its priority; a failure leaves the priority as it was.
void lower_this_thread_priority();

}  // namespace zentrix::os
