// A transfer streams its body to a file and never beyond its limit, whether the server
// announces the size (refused before the body comes) or not (stopped when the limit is
// passed); the file then holds no more than the limit.
#include "online/CHttpFetch.h"
#include "online/OnlineSite.h"

#include "WebRig.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>

using k7test::CWebRig;
using k7test::PumpUntil;

namespace {

TEST(HttpFetch, BodyToFileWithinItsLimit) {
  K7_REQUIRE_TOOL("python3");
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) qunsetenv(v);
  CWebRig rig;
  QString why;
  ASSERT_TRUE(rig.Start(false, &why)) << why.toStdString();
  const QByteArray body(200000, 'k');
  rig.Put(QStringLiteral("/sized.bin"), body);
  rig.Put(QStringLiteral("/unsized.bin"), body);
  rig.Rules(R"({"/unsized.bin": {"nolength": true}})");
  QTemporaryDir out;
  QNetworkAccessManager* net = CreateOnlineNetworkAccess(nullptr);
  const struct {
    const char* path;
    qint64 limit;
    CHttpFetch::Result result;
  } rows[] = {
      {"/sized.bin", 200000, CHttpFetch::Result::kDone},
      {"/unsized.bin", 200000, CHttpFetch::Result::kDone},
      {"/sized.bin", 199999, CHttpFetch::Result::kTooLarge},
      {"/unsized.bin", 50000, CHttpFetch::Result::kTooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " limit " + std::to_string(row.limit));
    const QString file = out.filePath(QStringLiteral("body"));
    CHttpFetch fetch(net);
    fetch.Start(QUrl(rig.Address(QString::fromLatin1(row.path))), row.limit, file);
    ASSERT_TRUE(PumpUntil([&] { return !fetch.Running(); }));
    EXPECT_EQ(fetch.GetResult(), row.result);
    EXPECT_LE(QFileInfo(file).size(), row.limit);
    EXPECT_TRUE(fetch.Body().isEmpty());  // nothing kept in memory
    if (row.result == CHttpFetch::Result::kDone) {
      EXPECT_EQ(QFileInfo(file).size(), body.size());
      EXPECT_EQ(fetch.Sha256(), QCryptographicHash::hash(body, QCryptographicHash::Sha256));
    }
  }
  delete net;
}

}  // namespace
