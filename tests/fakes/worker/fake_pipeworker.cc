// A scripted stand-in for the worker program. It takes the worker's four
// flags and runs the -pipeline text as a list of commands separated by ";",
// each a word and an optional argument:
//
//   print TEXT    write TEXT and a line feed to standard output, in one write
//   eprint TEXT   the same on standard error
//   write N       write N bytes of 'x' to standard output in one write (the
//                 pipe is enlarged first, so a reader can get them in one read)
//   args          write "arg=<value>\n" for every argument, in one write
//   env NAME      write "env=<value of NAME>\n"
//   cwd           write "cwd=<working directory>\n"
//   fds           write "fds=<open descriptors, comma separated>\n"
//   stdin         write "stdin=<what descriptor 0 refers to>\n"
//   orphan MS     start a child that keeps standard output and error open for
//                 MS milliseconds, and write "orphan=<its pid>\n"
//   sleep MS      sleep MS milliseconds
//   raise SIG     send signal number SIG to itself
//   exit N        exit with status N
//   hold          sleep until killed
//
// Without "exit" or "hold" the program exits with status 0 at the end.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/sys/write_all.h"

namespace {

void writeAll(int fd, const std::string& s) { (void)vf::sys::WriteAll(fd, s); }

std::string openFds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  int own = ::dirfd(d);
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (size_t i = 0; i < fds.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(fds[i]);
  }
  return out;
}

void run(std::string_view cmd, std::string_view arg, int argc, char** argv) {
  if (cmd == "print") {
    writeAll(1, std::string(arg) + "\n");
  } else if (cmd == "eprint") {
    writeAll(2, std::string(arg) + "\n");
  } else if (cmd == "write") {
    ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
    writeAll(1, std::string(std::stoul(std::string(arg)), 'x'));
  } else if (cmd == "args") {
    std::string out;
    for (int i = 1; i < argc; ++i) out += std::string("arg=") + argv[i] + "\n";
    writeAll(1, out);
  } else if (cmd == "env") {
    const char* v = std::getenv(std::string(arg).c_str());
    writeAll(1, std::string("env=") + (v ? v : "") + "\n");
  } else if (cmd == "cwd") {
    char buf[4096];
    writeAll(1, std::string("cwd=") + (::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
  } else if (cmd == "fds") {
    writeAll(1, "fds=" + openFds() + "\n");
  } else if (cmd == "stdin") {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/fd/0", buf, sizeof buf);
    writeAll(1, "stdin=" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + "\n");
  } else if (cmd == "orphan") {
    long ms = std::stol(std::string(arg));
    pid_t pid = ::fork();
    if (pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::_exit(0);
    }
    writeAll(1, "orphan=" + std::to_string(pid) + "\n");
  } else if (cmd == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(std::string(arg))));
  } else if (cmd == "raise") {
    ::raise(std::stoi(std::string(arg)));
  } else if (cmd == "exit") {
    ::_exit(std::stoi(std::string(arg)));
  } else if (cmd == "hold") {
    for (;;) ::pause();
  } else if (!cmd.empty()) {
    writeAll(2, "unknown command " + std::string(cmd) + "\n");
    ::_exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipeline;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view name = a;
    std::string value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
      hasValue = true;
    }
    if (name != "-port" && name != "-pipeline" && name != "-callbackGrpcAddress" &&
        name != "-pingTimeout") {
      writeAll(2, "flag provided but not defined: " + std::string(name) + "\n");
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) return 2;
      value = argv[++i];
    }
    if (name == "-pipeline") pipeline = value;
    if (name == "-port") port = std::strtol(value.c_str(), nullptr, 10);
  }
  if (port == 0 || pipeline.empty()) {
    writeAll(1, "error args\n");
    return 255;
  }
  std::string_view rest = pipeline;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto sp = item.find(' ');
    std::string_view cmd = item.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view() : item.substr(sp + 1);
    run(cmd, arg, argc, argv);
  }
  return 0;
}
