/*
 * Passes control to CK7RemoveApp::Run, whose result becomes the exit code.
 */
#include "setup/CK7RemoveApp.h"

int main(int argc, char** argv) { return k7setup::CK7RemoveApp::Run(argc, argv); }
