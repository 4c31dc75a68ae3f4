#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// An HTTP/1.1 server on 127.0.0.1 that serves fixed answers by path and records every
// request line. Also serves as an HTTP proxy in tests: a proxied request shows up in the
// record with its absolute target or CONNECT.
class AppcastServer : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        // Sent without Content-Length, in chunks, so the client cannot know the size early.
        bool chunked = false;
        // The answer is written this long after the request came in.
        int delayMs = 0;
        // Never answered: the connection stays open and silent.
        bool silent = false;
    };

    struct Request
    {
        QByteArray method;
        QByteArray target;
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    AppcastServer();

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QUrl url(const QString &path) const;

    // Unknown paths get 404.
    void serve(const QByteArray &path, Answer answer) { m_answers.insert(path, std::move(answer)); }
    void serveFeed(const QByteArray &path, const QByteArray &xml);
    void redirect(const QByteArray &path, const QByteArray &location, int status = 302);

    const QList<Request> &requests() const { return m_requests; }

signals:
    void requestReceived();

private:
    void accept();
    void read(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Answer &answer);

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QByteArray, Answer> m_answers;
    QList<Request> m_requests;
};
