/*
 * Answers HTTP requests on a loopback port from a table of prepared answers, without threads of
 * its own. Bytes from a socket gather in a buffer of that socket until a blank line ends the
 * header; the request is then recorded, announced and looked up by target. The answer goes out
 * from a timer, so it is written after control has returned to the event loop. Answers have to be
 * in the table before their request arrives, since the lookup happens at that moment.
 */
#include "AppcastServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

AppcastServer::AppcastServer()
{
    // Port 0 lets the system pick a free one, which port() and url() then report.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &AppcastServer::accept);
}

QUrl AppcastServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void AppcastServer::serveFeed(const QByteArray &path, const QByteArray &xml)
{
    Answer answer;
    answer.body = xml;
    answer.headers = {{"Content-Type", "application/rss+xml; charset=utf-8"}};
    serve(path, answer);
}

void AppcastServer::redirect(const QByteArray &path, const QByteArray &location, int status)
{
    Answer answer;
    answer.status = status;
    answer.headers = {{"Location", location}};
    serve(path, answer);
}

void AppcastServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void AppcastServer::read(QTcpSocket *socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        return;
    it->append(socket->readAll());
    // Connections are kept open between requests: closing one while the client decides on a
    // redirect makes Qt send the request again.
    for (qsizetype end = it->indexOf("\r\n\r\n"); end >= 0; end = it->indexOf("\r\n\r\n")) {
        const QList<QByteArray> lines = it->left(end).split('\n');
        // Dropping the header and its four-byte end mark leaves a following request at the front
        // of the buffer for the next turn.
        it->remove(0, end + 4); // requests to a feed carry no body

        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        m_requests.append(request);
        emit requestReceived();

        Answer answer;
        answer.status = 404;
        answer.body = "not here";
        answer = m_answers.value(request.target, answer);
        if (answer.silent)
            continue;
        // The client may hang up during the delay, and the socket is then deleted; the guard turns
        // null and the answer is dropped.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(answer.delayMs, this, [this, guarded, answer] {
            if (guarded)
                respond(guarded, answer);
        });
    }
}

void AppcastServer::respond(QTcpSocket *socket, const Answer &answer)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Answer\r\n";
    for (const auto &[name, value] : answer.headers)
        head += name + ": " + value + "\r\n";
    if (answer.chunked) {
        socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
        constexpr qsizetype chunk = 8192;
        for (qsizetype at = 0; at < answer.body.size(); at += chunk) {
            const QByteArray piece = answer.body.mid(at, chunk);
            // Chunk sizes are written in hexadecimal: a body of 10000 bytes goes out as 8192 and
            // 1808 bytes, announced as 2000 and 710.
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
        socket->write("0\r\n\r\n");
    } else {
        socket->write(head + "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
    }
}
