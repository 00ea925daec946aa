// Fixture of the thread-rules check: three violations that it must find, and the same words
// in comments, which it must not.
// QCoreApplication::processEvents(); std::thread(f).detach();
/* a block comment
 * Qt::BlockingQueuedConnection
 */
inline void Pump() { QCoreApplication::processEvents(); }
inline void Call(QObject* o) { QMetaObject::invokeMethod(o, [] {}, Qt::BlockingQueuedConnection); }
inline void Leave(std::thread& t) { t.detach(); }  // left running
