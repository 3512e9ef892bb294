// The ordalis program. Grows with the client core; for now it runs the core's
// event loop with its signal handling until SIGINT or SIGTERM ends it.
#include <cstdio>
#include <cstring>

#include "runtime/iomux.h"

static const char DOCUMENTS_OPTION[] = "--documents=";

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        // the documents folder is for the client core, which is not here yet
        if (!strncmp(argv[i], DOCUMENTS_OPTION, sizeof(DOCUMENTS_OPTION) - 1)) continue;
        fprintf(stderr, "ordalis: unknown option %s\n", argv[i]);
        return 2;
    }
    IIoMux* iomux = IIoMux::Create(true, 0);
    iomux->Run();
    delete iomux;
    return 0;
}
