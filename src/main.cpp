// vorex: the object-storage server's command-line application. `vorex
// server DIR...` starts a node; `vorex gateway` is listed with its flags.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cmd/process_init.h"
#include "cmd/server/server_flags.h"
#include "cmd/server/server_main.h"
#include "cmd/util/build_info.h"

int main() {
    vorex::processInit();

    vorex::cli::App app = vorex::cli::NewApp();
    app.Name = "vorex";
    app.HelpName = "vorex";
    app.Usage = "High Performance Object Storage";
    app.Version = std::string(vorex::buildVersion);
    app.Flags = vorex::globalFlags();
    app.Commands = {vorex::serverCmd(), vorex::gatewayCmd()};
    app.RunAndExitOnError();
    return 0;
}
