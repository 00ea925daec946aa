#pragma once
// Installs the log-handler family as the process's log services (the worker map of every
// client object, the poll handlers of remote ports). The program calls it at start; so do the
// tests that need live logging through a client.
void InstallPro2LogServices();
