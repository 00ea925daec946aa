#pragma once
// Fills the application's service table (core/K7AppServices.h) with this layer's pieces: the
// global client object, switching the server's logging, and the packet switch that
// "K7Tool /SERVICE" runs. Called once from main() before the application runs.
void RegisterServerServices();
