/*
 * Collects whole HTTP requests from loopback sockets and answers them from a script, so a test can
 * check afterwards what was sent. accept() gives each connection an entry in buffers_, and read()
 * adds bytes to it until headers and body are complete. It then removes the entry, writes the
 * answer and stores the request. It runs on signals, so the event loop of the server's thread has
 * to turn for a client to get an answer.
 */
#include "LoopbackHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

QJsonObject LoopbackHttpServer::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

LoopbackHttpServer::LoopbackHttpServer()
{
    // Listening on port 0 makes the system choose a free port. Keeping the number lets url() be
    // used before start() and start() reopen the same port.
    clock_.start();
    if (server_.listen(QHostAddress::LocalHost, 0))
        port_ = server_.serverPort();
    server_.close();
    connect(&server_, &QTcpServer::newConnection, this, &LoopbackHttpServer::accept);
}

bool LoopbackHttpServer::start()
{
    return port_ != 0 && server_.listen(QHostAddress::LocalHost, port_);
}

void LoopbackHttpServer::stop()
{
    server_.close();
    const QList<QTcpSocket *> open = buffers_.keys();
    // Emptied before the loop because abort() can emit disconnected, whose handler also changes
    // buffers_; the loop walks a separate list of keys.
    buffers_.clear();
    for (QTcpSocket *socket : open) {
        socket->abort();
        socket->deleteLater();
    }
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

QList<QJsonObject> LoopbackHttpServer::events() const
{
    QList<QJsonObject> all;
    for (const Request &request : requests_) {
        // A body that is not a JSON object, or has no "events" array, adds nothing here.
        const QJsonArray events = request.json().value(QLatin1String("events")).toArray();
        for (const QJsonValue &event : events)
            all.append(event.toObject());
    }
    return all;
}

void LoopbackHttpServer::accept()
{
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        buffers_.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackHttpServer::read(QTcpSocket *socket)
{
    auto it = buffers_.find(socket);
    // The entry is gone once a request has been answered, so later bytes on that connection are
    // ignored.
    if (it == buffers_.end())
        return;
    QByteArray &buffer = *it;
    buffer += socket->readAll();

    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Without a Content-Length the body counts as empty.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // With headerEnd at 100 and a length of 20, 124 bytes are needed; until then the next
    // readyRead continues.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    request.receivedMs = clock_.elapsed();
    buffers_.erase(it);

    // A scripted response is used up only by a complete request.
    const Response response = script_.isEmpty() ? default_ : script_.takeFirst();
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    for (const auto &[name, value] : response.headers)
        answer += name + ": " + value + "\r\n";
    const QByteArray body = response.status == 204 ? QByteArray() : QByteArrayLiteral("{}");
    answer += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    socket->write(answer);
    // Closes only after the pending answer has been written.
    socket->disconnectFromHost();
    request.respondedMs = clock_.elapsed();
    requests_.append(request);
    emit requestReceived();
}
