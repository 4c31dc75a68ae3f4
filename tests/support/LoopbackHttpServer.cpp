/*
 * Plays a scripted HTTP/1.1 server on the loopback address and records the requests it gets. Bytes
 * from each accepted socket collect in its entry in m_buffers until a request is complete; the
 * request is then recorded, matched with a response and answered at once, later or not at all. An
 * entry in m_buffers also marks a socket as still served, so code that may have triggered a
 * disconnect looks the socket up again before going on.
 */
#include "LoopbackHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

// Listens briefly on port 0 to let the system pick a free port, and keeps the number. url() is
// therefore valid before start(), and the address stays the same across stop() and start(). If
// listening fails, m_port keeps its earlier value.
LoopbackHttpServer::LoopbackHttpServer()
{
    m_clock.start();
    if (m_server.listen(QHostAddress::LocalHost, 0))
        m_port = m_server.serverPort();
    m_server.close();
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::accept);
}

bool LoopbackHttpServer::start()
{
    return m_port != 0 && (m_server.isListening() || m_server.listen(QHostAddress::LocalHost, m_port));
}

void LoopbackHttpServer::stop()
{
    m_server.close();
    // abort() can emit disconnected at once, and that handler removes from m_buffers, so the loop
    // walks a copy of the keys.
    const QList<QTcpSocket *> open = m_buffers.keys();
    m_buffers.clear();
    for (QTcpSocket *socket : open) {
        socket->abort();
        socket->deleteLater();
    }
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

void LoopbackHttpServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Owned by the server, so that none outlives it.
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// One call may bring part of a request or several in a row, so the loop takes complete requests
// off the front and leaves the rest for the next call.
void LoopbackHttpServer::read(QTcpSocket *socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        return;
    it->append(socket->readAll());

    // Connections stay open between requests: closing one while the client decides on a
    // redirect makes Qt send the request again.
    for (qsizetype headerEnd = it->indexOf("\r\n\r\n"); headerEnd >= 0; headerEnd = it->indexOf("\r\n\r\n")) {
        const QList<QByteArray> lines = it->left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.constFirst().trimmed().split(' ');
        if (requestLine.size() != 3) {
            m_errors.append(QStringLiteral("bad request line: ") + QString::fromLatin1(lines.constFirst()));
            // Erased before abort(), whose disconnected handler removes the same entry and would
            // leave the iterator dangling.
            m_buffers.erase(it);
            socket->abort();
            return;
        }
        Request request;
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
        }
        if (request.headers.contains("transfer-encoding")) {
            m_errors.append(QStringLiteral("chunked body, which this server does not read"));
            m_buffers.erase(it);
            socket->abort();
            return;
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // The 4 is the blank line's "\r\n\r\n": with headerEnd at 60 and a length of 10, 74 bytes
        // are needed.
        if (it->size() < headerEnd + 4 + length)
            return; // more of the body to come
        request.body = it->mid(headerEnd + 4, length);
        it->remove(0, headerEnd + 4 + length);
        request.receivedMs = m_clock.elapsed();
        m_requests.append(request);

        // An index, not a reference, because the list may grow before a delayed answer is sent.
        const qsizetype index = m_requests.size() - 1;
        const Response response = responseFor(request.target);
        if (!response.silent && response.delayMs <= 0) {
            respond(socket, index, response);
        } else if (!response.silent) {
            QTimer::singleShot(
                response.delayMs, this,
                [this, guarded = QPointer<QTcpSocket>(socket), index, response, generation = m_generation] {
                    // The pointer is null once the socket is deleted, and a changed generation
                    // drops the answer.
                    if (guarded && generation == m_generation)
                        respond(guarded, index, response);
                });
        }
        emit requestReceived();
        // A slot may have stopped the server, which forgets this socket.
        it = m_buffers.find(socket);
        if (it == m_buffers.end())
            return;
    }
}

// A fixed response for the exact target wins and uses up nothing from the script; an empty script
// falls back to the default.
LoopbackHttpServer::Response LoopbackHttpServer::responseFor(const QByteArray &target)
{
    if (const auto fixed = m_fixed.constFind(target); fixed != m_fixed.cend())
        return *fixed;
    return m_script.isEmpty() ? m_default : m_script.takeFirst();
}

void LoopbackHttpServer::respond(QTcpSocket *socket, qsizetype requestIndex, const Response &response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (response.chunked) {
        socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
        constexpr qsizetype chunk = 8192;
        // A body of 10000 bytes goes out as 8192 and 1808, with the sizes in hex as 2000 and 710.
        // An empty body sends just the closing zero chunk.
        for (qsizetype at = 0; at < response.body.size(); at += chunk) {
            const QByteArray piece = response.body.mid(at, chunk);
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        socket->write("0\r\n\r\n");
    } else {
        socket->write(head + "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n" +
                      response.body);
    }
    // The list may be shorter by the time a delayed answer goes out.
    if (requestIndex < m_requests.size())
        m_requests[requestIndex].respondedMs = m_clock.elapsed();
}
