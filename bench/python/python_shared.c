/* The python3 command, linked against the shared libpython3.11.so that the
 * program embeds instead of Debian's /usr/bin/python3.11 (which has the
 * interpreter linked in statically). Running speedtest-cli with both tells
 * how much of a difference is the interpreter's build and how much is ours. */
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
