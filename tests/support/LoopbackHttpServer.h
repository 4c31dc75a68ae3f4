#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

#include <utility>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 for the tests. It records every request and answers
// it with the response fixed for its target, else the next scripted one, else the default.
// It also works as an HTTP proxy: a proxied request is recorded with its absolute target or
// as CONNECT.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        qint64 receivedMs = 0;  // when the whole request was in
        qint64 respondedMs = 0; // when the answer was written; 0 while unanswered
    };

    struct Response {
        Response(int status = 200, QList<std::pair<QByteArray, QByteArray>> headers = {}, QByteArray body = {})
            : status(status), headers(std::move(headers)), body(std::move(body))
        {
        }

        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Sent in chunks without Content-Length, so the client cannot know the size early.
        bool chunked = false;
        // Written this long after the request came in.
        int delayMs = 0;
        // Never answered: the connection stays open and silent.
        bool silent = false;
    };

    // Picks a free port but does not listen yet: until start(), connections are refused.
    LoopbackHttpServer();

    bool start();
    // Refuses connections again and drops the open ones.
    void stop();
    bool isListening() const { return m_server.isListening(); }

    quint16 port() const { return m_port; }
    QUrl url(const QString &path) const;

    void serve(const QByteArray &target, Response response) { m_fixed.insert(target, std::move(response)); }
    void script(QList<Response> responses) { m_script = std::move(responses); }
    void setDefaultResponse(Response response) { m_default = std::move(response); }

    const QList<Request> &requests() const { return m_requests; }
    void clearRequests()
    {
        m_requests.clear();
        ++m_generation;
    }
    // Requests the server could not read, described; a test expects none.
    const QStringList &errors() const { return m_errors; }

signals:
    // The request is in requests(), and answered unless its response is delayed or silent.
    void requestReceived();

private:
    void accept();
    void read(QTcpSocket *socket);
    Response responseFor(const QByteArray &target);
    void respond(QTcpSocket *socket, qsizetype requestIndex, const Response &response);

    QTcpServer m_server;
    quint16 m_port = 0;
    QElapsedTimer m_clock;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QByteArray, Response> m_fixed;
    QList<Response> m_script;
    Response m_default;
    QList<Request> m_requests;
    QStringList m_errors;
    int m_generation = 0; // bumped by clearRequests(), so late answers leave the new record alone
};
