-- +migrate Up
ALTER TABLE rfq.packages ADD COLUMN created_by_user_id uuid;

ALTER TABLE rfq.issued_documents
    ADD COLUMN gateway_recipient_organization_id text,
    ADD COLUMN gateway_recipient_installation_id text,
    ADD COLUMN gateway_sent_by text,
    ADD COLUMN gateway_sent_at timestamptz,
    ADD CONSTRAINT issued_documents_gateway_complete CHECK (
        (
            gateway_recipient_organization_id IS NULL
            AND gateway_recipient_installation_id IS NULL
            AND gateway_sent_by IS NULL
            AND gateway_sent_at IS NULL
        )
        OR (
            gateway_recipient_organization_id IS NOT NULL
            AND gateway_recipient_installation_id IS NOT NULL
            AND gateway_sent_by IS NOT NULL
            AND gateway_sent_at IS NOT NULL
        )
    );

ALTER TABLE rfq.replies
    ADD COLUMN sender_organization_id text,
    ADD COLUMN sender_installation_id text,
    ADD CONSTRAINT replies_gateway_sender CHECK (
        channel <> 'GATEWAY'
        OR (sender_organization_id IS NOT NULL AND sender_installation_id IS NOT NULL)
    );

-- +migrate Down
ALTER TABLE rfq.replies
    DROP CONSTRAINT replies_gateway_sender,
    DROP COLUMN sender_installation_id,
    DROP COLUMN sender_organization_id;
ALTER TABLE rfq.issued_documents
    DROP CONSTRAINT issued_documents_gateway_complete,
    DROP COLUMN gateway_sent_at,
    DROP COLUMN gateway_sent_by,
    DROP COLUMN gateway_recipient_installation_id,
    DROP COLUMN gateway_recipient_organization_id;
ALTER TABLE rfq.packages DROP COLUMN created_by_user_id;
