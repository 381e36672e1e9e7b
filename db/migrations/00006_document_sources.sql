-- +migrate Up
ALTER TABLE precon.source_versions
    DROP CONSTRAINT source_versions_source_type_check,
    ADD CONSTRAINT source_versions_source_type_check
        CHECK (source_type IN ('IFC', 'LIST', 'DOCX', 'SPEC')),
    ADD COLUMN document_meta jsonb NOT NULL DEFAULT '{}';

CREATE TABLE precon.document_rows (
    source_id uuid NOT NULL REFERENCES precon.source_versions (id),
    row_index integer NOT NULL,
    location text NOT NULL,
    fields jsonb NOT NULL,
    PRIMARY KEY (source_id, row_index)
);

CREATE TABLE precon.spec_sections (
    source_id uuid NOT NULL REFERENCES precon.source_versions (id),
    position integer NOT NULL,
    code text NOT NULL,
    title text NOT NULL,
    body text NOT NULL,
    location text NOT NULL,
    PRIMARY KEY (source_id, position)
);

ALTER TABLE precon.demand_line_revisions
    ADD COLUMN source_document_id uuid REFERENCES precon.source_versions (id),
    ADD COLUMN source_location text;
CREATE INDEX demand_line_revisions_document ON precon.demand_line_revisions (source_document_id);

-- +migrate Down
ALTER TABLE precon.demand_line_revisions
    DROP COLUMN source_location,
    DROP COLUMN source_document_id;
DROP TABLE precon.spec_sections;
DROP TABLE precon.document_rows;
ALTER TABLE precon.source_versions
    DROP COLUMN document_meta,
    DROP CONSTRAINT source_versions_source_type_check,
    ADD CONSTRAINT source_versions_source_type_check CHECK (source_type IN ('IFC'));
