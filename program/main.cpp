// The ordalis program. Grows with the client core; for now it only parses its
// command line.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--documents=", 12)) continue;
        fprintf(stderr, "ordalis: unknown option %s\n", argv[i]);
        return 2;
    }
    return 0;
}
