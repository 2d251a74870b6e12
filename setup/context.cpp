#include "setup/context.hpp"

namespace brivex::setup {

shell::AppConfig build_setup_context(shell::AssetTable assets, const Options& options) {
  shell::AppConfig config;
  config.identifier = kIdentifier;
  config.product_name = kProductName;
  config.version = kSetupVersion;

  // Frameless and of a fixed size: the page draws its own title bar.
  shell::WindowConfig main;
  main.label = kMainWindow;
  main.page = "index.html";
  main.title = "Instalar Brivex";
  main.width = 440;
  main.height = 300;
  main.resizable = false;
  main.decorations = false;
  main.background = {0x0E, 0x0F, 0x1A, 0xFF};
  config.windows = {main};

  config.content_security_policy = kContentSecurityPolicy;
  config.assets = assets;
  // The title bar's minimise button and its drag regions; events only as the layer's
  // script needs them. Nothing else of the layer.
  config.grants[std::string{kMainWindow}] = {"plugin:event|listen", "plugin:event|unlisten",
                                             "plugin:window|minimize",
                                             "plugin:window|start_dragging"};
  config.icon = "/brivex.svg";
  config.automation = options.automation;
  config.no_display_line =
      "no se pudo iniciar el instalador de Brivex: no se pudo abrir la conexión con el "
      "servidor gráfico (¿está definida DISPLAY?)";
  return config;
}

}  // namespace brivex::setup
