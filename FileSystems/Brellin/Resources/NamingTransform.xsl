<?xml version="1.0" encoding="UTF-8"?>
<!--
  Names an MXF tape file from its header partition: the input is the partition as XML
  (/Partition, the partition pack, then the header metadata's top-level sets), the
  result gives the file's name and modification time. The "MXF Transform" setting of
  the BRELLIN section names a file that replaces this one.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <xsl:apply-templates select="/Partition/Preface"/>
  </xsl:template>
  <xsl:template match="/Partition/Preface">
    <Attributes>
      <FileName><xsl:value-of select="concat(ContentStorageObject/@ID, '.mxf')"/></FileName>
      <LastModifiedDate><xsl:value-of select="LastModifiedDate/@value"/></LastModifiedDate>
    </Attributes>
  </xsl:template>
</xsl:stylesheet>
