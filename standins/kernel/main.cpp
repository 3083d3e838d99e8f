// pelk.exe: tests (-t) or runs the configuration read from standard input (-f -) in the work
// directory given with -d.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "standins/kernel/config.h"
#include "standins/kernel/control.h"
#include "standins/kernel/controller.h"
#include "standins/kernel/kernel.h"
#include "standins/kernel/log.h"

namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024 * 1024;
// Bounds how late a scripted exit or panic is noticed, and sets how often the process wakes while
// a control file is configured.
constexpr std::chrono::milliseconds kControlCheckInterval{100};

// Hands back 2 so that main can return it directly as the exit status of a bad command line; the
// help flag ignores the result and returns 0.
int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nUsage of pelk:\n"
               "  -d string\n\tset configuration directory\n"
               "  -f string\n\tspecify configuration file (\"-\" reads standard input)\n"
               "  -t\ttest configuration and exit\n"
               "  -v\tshow current version of pelk\n",
               why);
  return 2;
}

// _Exit does not flush stdio buffers, so both streams are flushed by hand first. Nothing after a
// call to quit runs.
void quit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Leave without unwinding: a pending name lookup would hold the I/O context's destructor.
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection whose peer has gone now fails with an error on that socket instead of
  // ending the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  bool test = false, version = false;
  std::string dir, file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-t" || a == "--t") test = true;
    else if (a == "-v" || a == "--v") version = true;
    else if (a == "-d" || a == "-f") {
      // The word after -d or -f is taken as its value whatever it looks like: "-d -t" sets the
      // directory to "-t" and does not turn on test mode.
      if (i + 1 >= argc) return usage(fmt::format("flag needs an argument: {}", a).c_str());
      (a == "-d" ? dir : file) = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage("");
      return 0;
    } else {
      return usage(fmt::format("flag provided but not defined: {}", a).c_str());
    }
  }
  // Checked once the whole command line has been accepted, and before the directory is created, so
  // asking for the version leaves no trace on disk.
  if (version) {
    std::printf("pelk %s linux amd64\n", pelk::kVersion);
    return 0;
  }
  std::error_code fec;
  if (dir.empty()) dir = std::filesystem::current_path(fec).string();
  std::filesystem::create_directories(dir, fec);
  if (fec) {
    pelk::log::error("Can't create config directory {}: {}", dir, fec.message());
    return 1;
  }
  if (file.empty()) file = dir + "/config.yaml";

  std::string text;
  if (file == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      pelk::log::error("Initial configuration directory error: open {}: no such file", file);
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::string shown = file == "-" ? "-" : file;
  pelk::Control ctl = pelk::load_control();

  // Shared by test mode and the real start, so both accept and refuse the same documents. It reads
  // text and dir by reference and reports each failure as a result, leaving the wording and the
  // exit to the caller.
  auto parse = [&]() -> base::Result<pelk::Config> {
    // Exactly 64 MiB (67,108,864 bytes) still passes; one byte more is refused before parsing.
    if (text.size() > kMaxConfigBytes) return base::fail("configuration file too large");
    auto doc = pelk::parse_document(text);
    if (!doc) return base::fail(doc.error().text);
    return pelk::build_config(std::move(*doc), dir);
  };

  if (test) {
    if (ctl.test_hang) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (ctl.test_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ctl.test_delay_ms));
    // A scripted failure takes the place of parsing, so the document is not looked at; the failure
    // then follows the same path as a real one, with status 1.
    auto cfg = ctl.test_fail ? base::Result<pelk::Config>(base::fail(*ctl.test_fail)) : parse();
    if (!cfg) {
      pelk::log::error("{}", cfg.error().text);
      std::printf("configuration file %s test failed\n", shown.c_str());
      std::fflush(stdout);
      return 1;
    }
    std::printf("configuration file %s test is successful\n", shown.c_str());
    return 0;
  }

  // Taken before parsing, so the reported total covers both the parse and the kernel's start.
  auto started = std::chrono::steady_clock::now();
  pelk::log::info("Start initial configuration in progress");
  auto cfg = ctl.run_fail ? base::Result<pelk::Config>(base::fail(*ctl.run_fail)) : parse();
  if (!cfg) {
    pelk::log::error("Parse config error: {}", cfg.error().text);
    // quit does not return, which is what makes the dereferences of cfg below valid.
    quit(1);
  }
  // Both strings are copied out now because cfg is moved into kernel.start below, while the
  // controller is built after that.
  std::string controller_address = cfg->external_controller;
  std::string secret = cfg->secret;

  pelk::asio::io_context io;
  pelk::Kernel kernel(io, dir);
  kernel.start(std::move(*cfg));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  pelk::log::info("Initial configuration complete, total time: {}ms", took.count());

  pelk::Controller controller(kernel, controller_address, secret);
  // Declared outside the branch that arms it: destroying a timer cancels its wait, so one local to
  // the branch would never open the controller.
  pelk::asio::steady_timer controller_timer(io);
  if (!controller_address.empty()) {
    if (ctl.controller_refuse) {
      pelk::log::warn("External controller held closed by the control file");
    } else if (ctl.controller_delay_ms > 0) {
      controller_timer.expires_after(std::chrono::milliseconds(ctl.controller_delay_ms));
      controller_timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) controller.open();
      });
    } else {
      controller.open();
    }
  }

  // These timers must live as long as io.run, for the same reason as the controller's timer.
  pelk::asio::steady_timer exit_timer(io), crash_timer(io), control_timer(io);
  // A negative time means no scripted exit; 0 is a valid value and falls due as soon as the loop
  // runs.
  if (ctl.exit_after_ms >= 0) {
    exit_timer.expires_after(std::chrono::milliseconds(ctl.exit_after_ms));
    exit_timer.async_wait([code = ctl.exit_code](boost::system::error_code ec) {
      if (ec) return;
      pelk::log::error("Exiting with code {} as the control file asks", code);
      quit(code);
    });
  }
  if (ctl.crash_after_ms >= 0) {
    crash_timer.expires_after(std::chrono::milliseconds(ctl.crash_after_ms));
    crash_timer.async_wait([](boost::system::error_code ec) {
      if (ec) return;
      // abort need not flush stdio, so log output still in the buffer is pushed out first.
      std::fflush(stdout);
      std::abort();
    });
  }

  // The control file is consulted for an exit or a panic every so often, so a test can end a
  // running kernel at the moment it chooses rather than at a time that must outlast its start.
  std::function<void()> watch_control = [&] {
    // The timer is armed again only from its own completed wait, so there is one pending look at a
    // time, and the next interval starts after the file has been read.
    control_timer.expires_after(kControlCheckInterval);
    control_timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      // Loaded afresh on each round; ctl above keeps the values from the launch. If both exit_now
      // and panic are set, the exit wins because it is tested first.
      const pelk::Control now = pelk::load_control();
      if (now.exit_now) {
        pelk::log::error("Exiting with code {} as the control file asks", now.exit_code);
        quit(now.exit_code);
      }
      if (!now.panic) return watch_control();
      // What the real kernel's runtime prints when a goroutine panics: the reason, the signal,
      // then the stack of every goroutine, and exit status 2.
      std::fflush(stdout);
      std::fputs(
          "panic: runtime error: invalid memory address or nil pointer dereference\n"
          "[signal SIGSEGV: segmentation violation code=0x1 addr=0x18 pc=0x8d2f4a]\n"
          "\n"
          "goroutine 214 [running]:\n"
          "github.com/pelk/tunnel.handleTCPConn(0xc0004a2000)\n"
          "\t/build/tunnel/tunnel.go:612 +0x2aa\n"
          "created by github.com/pelk/tunnel.process in goroutine 37\n"
          "\t/build/tunnel/tunnel.go:188 +0x1c5\n",
          stderr);
      std::fflush(stderr);
      // _Exit skips destructors and exit handlers, so the trace stays the last output.
      std::_Exit(2);
    });
  };
  // Without a control file there is nothing to consult; a kernel left idle wakes for nothing then.
  if (pelk::control_configured()) watch_control();

  pelk::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    pelk::log::warn("received signal {}, exiting", sig);
    // Stopped explicitly, because quit leaves without running the kernel's destructor.
    kernel.stop();
    quit(0);
  });
  // The outstanding signal wait counts as work, so run keeps going while the kernel is idle. The
  // process normally ends inside a handler and not by the return below.
  io.run();
  return 0;
}
