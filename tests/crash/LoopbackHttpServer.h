#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 for the tests: it keeps every request it gets and
// answers each with the status the test chose, then closes the connection.
class LoopbackHttpServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    bool listen();
    QUrl url(const QString &path) const;
    void setStatus(int status) { m_status = status; }
    const QList<Request> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // Requests the server could not read, described; a test expects none.
    const QStringList &errors() const { return m_errors; }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<Request> m_requests;
    QStringList m_errors;
    int m_status = 200;
};

// The fields of a multipart/form-data body by name, or an empty map when it is not one.
QMap<QByteArray, QByteArray> formFields(const LoopbackHttpServer::Request &request);
