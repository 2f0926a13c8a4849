#pragma once
// Standard input and output as pipes of bytes, the same on every system. One
// file per platform family: standard_streams_posix.cpp and
// standard_streams_windows.cpp.
namespace yolvara::system {

// A write to a pipe whose reader has gone fails (EPIPE) instead of ending the
// process: SIGPIPE is ignored. Nothing to do on Windows, which has no such
// signal.
void ignore_broken_pipes();

// Standard input and output pass bytes unchanged: no CR LF translation and no
// end at a Ctrl+Z byte. Windows only; POSIX streams are bytes already.
void use_binary_standard_streams();

}  // namespace yolvara::system
