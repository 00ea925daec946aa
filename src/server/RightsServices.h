#pragma once
// Fills the application services that user rights, language modules and the manual provide
// (K7AppServices: checkAccess, loadLanguageLibrary / unloadLanguageLibrary, languageNames,
// openManualSection, homePageAddress), wires the client side of the rights (reload on
// PACKET_ID_SECURITY_UPD, the logon dialog on a denied check) and registers the Security
// command (34009, the rights editor). Called from main() before the application runs.
void RegisterRightsServices();
