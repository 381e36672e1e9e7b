-- +migrate Up
CREATE TABLE precon.demand_transfers (
    id uuid PRIMARY KEY,
    sheet_id uuid NOT NULL,
    sheet_revision integer NOT NULL,
    content bytea NOT NULL,
    content_sha256 text NOT NULL,
    initiated_by text NOT NULL CHECK (btrim(initiated_by) <> ''),
    initiated_at timestamptz NOT NULL,
    draft_package_id uuid,
    last_error text,
    FOREIGN KEY (sheet_id, sheet_revision) REFERENCES precon.demand_sheet_revisions (sheet_id, revision)
);
CREATE INDEX demand_transfers_sheet ON precon.demand_transfers (sheet_id, sheet_revision);

CREATE TABLE rfq.received_transfers (
    transfer_id uuid PRIMARY KEY,
    content_sha256 text NOT NULL,
    package_id uuid NOT NULL,
    received_at timestamptz NOT NULL
);

CREATE TABLE rfq.package_line_sources (
    package_id uuid NOT NULL REFERENCES rfq.packages (id) ON DELETE CASCADE,
    node_id uuid NOT NULL,
    transfer_id uuid NOT NULL,
    source_sheet_id uuid NOT NULL,
    source_sheet_revision integer NOT NULL,
    source_line_id uuid NOT NULL,
    source_line_revision integer NOT NULL,
    line_level text NOT NULL,
    name text NOT NULL,
    specification text NOT NULL,
    unit text NOT NULL,
    confirmed_quantity numeric NOT NULL,
    requested_quantity numeric NOT NULL,
    scope text NOT NULL,
    PRIMARY KEY (package_id, node_id, source_line_id)
);

CREATE INDEX package_line_sources_source_line ON rfq.package_line_sources (source_line_id);

-- +migrate Down
DROP INDEX rfq.package_line_sources_source_line;
DROP TABLE rfq.package_line_sources;
DROP TABLE rfq.received_transfers;
DROP TABLE precon.demand_transfers;
