#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 that records every request and answers each with
// the next scripted status (then the default one), one request per connection.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        qint64 receivedMs = 0;  // when the whole request was in
        qint64 respondedMs = 0; // when the answer was written
        QJsonObject json() const;
    };

    struct Response
    {
        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
    };

    // Picks a free port but does not listen yet: until start(), connections are refused.
    LoopbackHttpServer();

    bool start();
    // Refuses connections again and drops open ones.
    void stop();

    QUrl url(const QString &path) const;
    quint16 port() const { return port_; }

    void script(QList<Response> responses) { script_ = std::move(responses); }
    void setDefaultResponse(Response response) { default_ = std::move(response); }

    QList<Request> requests() const { return requests_; }
    // Every event of every request, in arrival order.
    QList<QJsonObject> events() const;

signals:
    void requestReceived();

private:
    void accept();
    void read(QTcpSocket *socket);

    QTcpServer server_;
    quint16 port_ = 0;
    QElapsedTimer clock_;
    QHash<QTcpSocket *, QByteArray> buffers_;
    QList<Response> script_;
    Response default_;
    QList<Request> requests_;
};
