/*
 * Passes control to CK7SetupApp::Run, whose result becomes the exit code.
 */
#include "setup/CK7SetupApp.h"

int main(int argc, char** argv) { return k7setup::CK7SetupApp::Run(argc, argv); }
