// The records of the host package's Python loggers ("nimbat" and below: the serve command's start
// and stop, TLS warnings, what Python command handlers log) go to the log of every server of the
// process (ServerLog::attach), so that stderr and getLog show them with the server's own lines.
#pragma once

namespace nimbat::py {

// Hands the records to the attached logs from now on, once per process: the host package's
// nimbat.wire.context.forward_to_server_logs is given a native function that writes a record to
// them. Needs the GIL; false with the Python error set when the package cannot take it.
bool forward_python_records();

}  // namespace nimbat::py
