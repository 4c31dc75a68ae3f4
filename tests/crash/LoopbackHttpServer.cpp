/*
 * Receives HTTP requests on a loopback port, keeps each complete one for the test to inspect and
 * answers it with an empty body. Bytes gather per socket in m_buffers until the headers and the
 * announced body are there; a request it cannot read becomes a text in m_errors and its socket is
 * aborted without an answer. Signals drive all of this, so the owning thread must run its event
 * loop. listen() comes before url(), which reads the port that was bound.
 */
#include "LoopbackHttpServer.h"

#include <QTcpSocket>

bool LoopbackHttpServer::listen()
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_server.serverPort());
    url.setPath(path);
    return url;
}

void LoopbackHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The key is a bare pointer: a later socket at the same address must not inherit these
            // bytes.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();

    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.constFirst().trimmed().split(' ');
    if (requestLine.size() != 3) {
        m_errors.append(QStringLiteral("bad request line: ") + QString::fromLatin1(lines.constFirst()));
        // abort() emits disconnected, which removes the entry that buffer refers to, so nothing
        // may touch buffer afterwards.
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
        socket->abort();
        return;
    }
    // A missing length counts as 0. With headerEnd at 100 and a length of 20, the request is
    // complete at 124 bytes, the 4 being the blank line's own size.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return; // more of the body to come
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.clear();
    m_requests.append(request);

    const QByteArray reason = m_status >= 200 && m_status < 300 ? "OK" : "Failed";
    socket->write("HTTP/1.1 " + QByteArray::number(m_status) + ' ' + reason
                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}

QMap<QByteArray, QByteArray> formFields(const LoopbackHttpServer::Request &request)
{
    const QByteArray type = request.headers.value("content-type");
    const qsizetype at = type.indexOf("boundary=");
    if (!type.startsWith("multipart/form-data") || at < 0)
        return {};
    QByteArray boundary = type.mid(at + 9);
    if (boundary.startsWith('"') && boundary.endsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);

    QMap<QByteArray, QByteArray> fields;
    const QByteArray delimiter = "--" + boundary;
    qsizetype from = request.body.indexOf(delimiter);
    while (from >= 0) {
        const qsizetype partStart = from + delimiter.size();
        if (request.body.mid(partStart, 2) == "--")
            break; // closing delimiter
        const qsizetype next = request.body.indexOf("\r\n" + delimiter, partStart);
        if (next < 0)
            return {};
        const QByteArray part = request.body.mid(partStart + 2, next - partStart - 2);
        const qsizetype bodyAt = part.indexOf("\r\n\r\n");
        if (bodyAt < 0)
            return {};
        const QByteArray headers = part.left(bodyAt);
        const qsizetype nameAt = headers.indexOf("name=\"");
        if (nameAt < 0)
            return {};
        const qsizetype nameEnd = headers.indexOf('"', nameAt + 6);
        // A name that occurs twice keeps its last value.
        fields.insert(headers.mid(nameAt + 6, nameEnd - nameAt - 6), part.mid(bodyAt + 4));
        // Steps over the line break only, so the next round starts on the delimiter itself.
        from = next + 2;
    }
    return fields;
}
