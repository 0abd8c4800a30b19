// Descriptors: every one the program opens is close-on-exec from its making, and a program it
// starts gets only the descriptors its start gives it (its standard streams, and what its road
// hands it), never one of ours, whatever flags ours have.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace desk {

// A file read as std::ifstream reads it, through a descriptor that is close-on-exec from its
// opening (std::ifstream's is not). Fails (failbit) when the file cannot be opened.
class InputFile : public std::istream {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

 private:
  std::unique_ptr<std::streambuf> buffer_;
};

// Sets the close-on-exec flag of a descriptor a library made without it; false when the
// descriptor is not open.
bool setCloseOnExec(int fd);

// Sets the close-on-exec flag of every socket of the process that lacks it: for those a library
// makes where no option of its reaches (cpprestsdk's connections), right after it made them.
void setCloseOnExecOfSockets();

// For a child between its fork and its exec: closes every descriptor from `lowest` up but `keep`
// (-1: none), whatever its flags. Only system calls: safe after a fork of a program with threads.
// `limit` (descriptorLimit(), read before the fork) bounds the fallback where the system cannot
// close a range at once.
void closeDescriptorsFrom(int lowest, int keep, int limit);
int descriptorLimit();

}  // namespace desk
