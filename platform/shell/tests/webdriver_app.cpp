// The program WebKitWebDriver launches in the automation test: the shell with a small page and
// an "echo" command, running until its window closes.

#include <sys/prctl.h>

#include <csignal>
#include <map>
#include <memory>

#include "vorlune/shell/shell.hpp"

using namespace vorlune::shell;

int main() {
  // Ends with the driver that launched it, even when the driver is killed without cleaning up.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto files = std::make_shared<std::map<std::string, std::string>>();
  (*files)["/index.html"] =
      "<!doctype html><html><head><meta charset=utf-8><title>Vorlune</title></head>"
      "<body><p id=bridge></p><script>document.getElementById('bridge').textContent ="
      " typeof window.__VORLUNE_SHELL__;</script></body></html>";
  AppContext context;
  context.settings.identifier = "com.kestrafen.vorlune.webdriver-test";
  context.settings.product_name = "Vorlune";
  context.package.version = {0, 1, 0, {}, {}};
  WindowSettings window;
  window.title = "shell webdriver test";
  context.settings.windows.push_back(window);
  context.assets.table = files;
  context.assets.lookup_asset = [](const void* table, std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    const auto& files = *static_cast<const std::map<std::string, std::string>*>(table);
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  };
  Builder builder;
  builder.invoke_handler([](Invoke& call) {
    if (call.command != "echo") return false;
    call.responder->resolve(call.payload);
    return true;
  });
  auto code = std::move(builder).run_until_exit(std::move(context));
  return code.ok() ? *code : 1;
}
