/* The public header compiles as strict C89 (built with -std=c89
   -pedantic-errors): a C89 program can include it. */
#include "qir.h"

int qir_header_c89_probe(void)
{
    qir_reader_info info;
    qir_string text;
    text.bytes = "1A";
    text.length = 2;
    info.port = QIR_PORT_FIRST;
    return info.port + text.length + (int)sizeof(qir_reader_info);
}
