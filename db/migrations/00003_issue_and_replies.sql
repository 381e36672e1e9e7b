-- +migrate Up
CREATE TABLE rfq.issued_documents (
    document_id uuid PRIMARY KEY,
    document_no text NOT NULL UNIQUE,
    package_id uuid NOT NULL REFERENCES rfq.packages (id),
    supplier_name text NOT NULL,
    supplier_tax_id text NOT NULL,
    content bytea NOT NULL,
    content_sha256 text NOT NULL,
    issued_by text NOT NULL CHECK (btrim(issued_by) <> ''),
    issued_at timestamptz NOT NULL,
    exported_at timestamptz
);
CREATE INDEX issued_documents_package ON rfq.issued_documents (package_id);

-- +migrate StatementBegin
-- An issued document's bytes, digest and id are fixed; bookkeeping columns
-- (export time, gateway send, follow-up date) may still change.
CREATE OR REPLACE FUNCTION rfq.reject_issued_content_change() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        RAISE EXCEPTION 'issued RFQ documents are immutable';
    END IF;
    IF NEW.content IS DISTINCT FROM OLD.content
        OR NEW.content_sha256 IS DISTINCT FROM OLD.content_sha256
        OR NEW.document_id IS DISTINCT FROM OLD.document_id THEN
        RAISE EXCEPTION 'issued RFQ documents are immutable';
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

CREATE TRIGGER issued_documents_immutable
    BEFORE UPDATE OR DELETE ON rfq.issued_documents
    FOR EACH ROW EXECUTE FUNCTION rfq.reject_issued_content_change();

CREATE TABLE rfq.replies (
    document_id uuid PRIMARY KEY,
    rfq_document_id uuid NOT NULL REFERENCES rfq.issued_documents (document_id),
    channel text NOT NULL CONSTRAINT replies_channel_check CHECK (channel IN ('FILE', 'GATEWAY')),
    sender_confirmed_by text,
    content bytea NOT NULL,
    content_sha256 text NOT NULL,
    received_by text NOT NULL,
    received_at timestamptz NOT NULL,
    CHECK (channel <> 'FILE' OR btrim(coalesce(sender_confirmed_by, '')) <> '')
);
CREATE INDEX replies_rfq_document ON rfq.replies (rfq_document_id);

-- +migrate Down
DROP TABLE rfq.replies;
DROP TRIGGER issued_documents_immutable ON rfq.issued_documents;
DROP TABLE rfq.issued_documents;
DROP FUNCTION rfq.reject_issued_content_change();
