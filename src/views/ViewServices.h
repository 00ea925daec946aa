#pragma once
// Fills the application's service table with the views' pieces: the GUI's main frame.
// Called once from main() before the application runs.
void RegisterViewServices();
// The automation objects' measured-value pictures (also called by RegisterViewServices).
void RegisterValuesBitmapPainter();
