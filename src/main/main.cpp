// harlune-vnc: lets browsers reach VNC and SSH consoles over WebSocket on one HTTP(S) port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task.hpp"
#include "conf/app_config.hpp"
#include "http/server.hpp"
#include "logging/logging.hpp"
#include "main/routes.hpp"

namespace {

namespace net = boost::asio;
using gw::conf::Conf;

// A failure before listening: the error as a line on standard error, then a non-zero exit.
[[noreturn]] void stop(const gw::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  // A peer that hangs up must not end the process: writes report the failure instead.
  std::signal(SIGPIPE, SIG_IGN);

  // Configuration, then the secret, then the log settings: nothing logs before the Logger.
  auto loaded = gw::conf::Load(std::string(gw::conf::kConfigPath));
  if (!loaded) stop(loaded.error());
  Conf = std::move(*loaded);
  if (auto ok = gw::conf::checkEnableSecret(Conf); !ok) stop(ok.error());
  if (auto ok = gw::conf::CheckLogSettings(Conf); !ok) stop(ok.error());
  const auto& info = Conf.AppInfo;
  gw::logging::SetLoggerCfg(info.LogDir, "harlune-vnc.log", info.Level, info.LogRotateSize,
                            gw::conf::EffectiveMaxCount(Conf), info.LogSaveDays, info.LogCompress,
                            true);

  auto routes = gw::main::MakeRoutes();
  gw::logging::Info("harlune vnc proxy start success ^ - ^  websocket port: " +
                    std::to_string(info.Port));

  net::io_context io;
  gw::http::ServerOptions options{
      .port = info.Port, .tls = info.TLS, .certFile = info.ServerCert, .keyFile = info.ServerKey};
  // The server returns only when the listener fails: its error goes to standard output.
  gw::task::Spawn(io.get_executor(), gw::http::Serve(io, options, std::move(routes)),
                  [](std::exception_ptr failure, gw::Result<void> served) {
                    if (failure) {
                      std::fprintf(stdout, "listener failed\n");
                    } else if (!served) {
                      std::fprintf(stdout, "%s\n", served.error().message().c_str());
                    }
                    std::fflush(stdout);
                    std::_Exit(failure || !served ? 1 : 0);
                  });

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return 0;
}
